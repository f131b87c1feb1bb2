#include "files/static_files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>
#include <platform/ascii.hpp>
#include <platform/fd.hpp>
#include <platform/file.hpp>
#include <platform/percent.hpp>

#include "api/api.hpp"

namespace tolvar::static_files {

namespace fs = std::filesystem;

namespace {

// Extension (lower case, without the dot) to content type.
constexpr std::pair<std::string_view, std::string_view> mime_table[] = {
    // text and documents
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtml", "text/html"},
    {"xhtml", "application/xhtml+xml"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"conf", "text/plain"},
    {"cfg", "text/plain"},
    {"ini", "text/plain"},
    {"in", "text/plain"},
    {"list", "text/plain"},
    {"def", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"mdx", "text/mdx"},
    {"rst", "text/x-rst"},
    {"tex", "application/x-tex"},
    {"latex", "application/x-latex"},
    {"bib", "text/x-bibtex"},
    {"rtf", "application/rtf"},
    {"rtx", "text/richtext"},
    {"ics", "text/calendar"},
    {"ifb", "text/calendar"},
    {"vcf", "text/vcard"},
    {"vcard", "text/vcard"},
    {"vtt", "text/vtt"},
    {"srt", "application/x-subrip"},
    {"sgml", "text/sgml"},
    {"sgm", "text/sgml"},
    {"xml", "text/xml"},
    {"xsl", "application/xml"},
    {"xslt", "application/xslt+xml"},
    {"xsd", "application/xml"},
    {"dtd", "application/xml-dtd"},
    {"rss", "application/rss+xml"},
    {"atom", "application/atom+xml"},
    {"rdf", "application/rdf+xml"},
    {"owl", "application/rdf+xml"},
    {"opml", "text/x-opml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"toml", "application/toml"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"jsonld", "application/ld+json"},
    {"geojson", "application/geo+json"},
    {"topojson", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"ipynb", "application/x-ipynb+json"},
    {"har", "application/json"},
    {"ndjson", "application/x-ndjson"},
    {"jsonl", "application/jsonl"},
    {"pdf", "application/pdf"},
    {"ps", "application/postscript"},
    {"eps", "application/postscript"},
    {"ai", "application/postscript"},
    {"djvu", "image/vnd.djvu"},
    {"djv", "image/vnd.djvu"},
    {"epub", "application/epub+zip"},
    {"mobi", "application/x-mobipocket-ebook"},
    {"azw", "application/vnd.amazon.ebook"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"xls", "application/vnd.ms-excel"},
    {"xlt", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odc", "application/vnd.oasis.opendocument.chart"},
    {"odf", "application/vnd.oasis.opendocument.formula"},
    {"odb", "application/vnd.oasis.opendocument.database"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"vsd", "application/vnd.visio"},
    {"pub", "application/x-mspublisher"},
    {"one", "application/onenote"},
    {"msg", "application/vnd.ms-outlook"},
    {"eml", "message/rfc822"},
    {"mht", "message/rfc822"},
    {"mhtml", "message/rfc822"},
    // scripts and source code
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"cjs", "text/javascript"},
    {"jsx", "text/jsx"},
    {"ts", "text/typescript"},
    {"mts", "text/typescript"},
    {"cts", "text/typescript"},
    {"tsx", "text/tsx"},
    {"coffee", "text/coffeescript"},
    {"wasm", "application/wasm"},
    {"py", "text/x-python"},
    {"pyi", "text/x-python"},
    {"pyw", "text/x-python"},
    {"pyc", "application/x-python-code"},
    {"pyo", "application/x-python-code"},
    {"whl", "application/zip"},
    {"r", "text/x-r"},
    {"rmd", "text/x-r-markdown"},
    {"jl", "text/x-julia"},
    {"lua", "text/x-lua"},
    {"luau", "text/x-luau"},
    {"rb", "text/x-ruby"},
    {"pl", "text/x-perl"},
    {"pm", "text/x-perl"},
    {"php", "application/x-httpd-php"},
    {"sh", "application/x-sh"},
    {"bash", "application/x-sh"},
    {"zsh", "application/x-sh"},
    {"csh", "application/x-csh"},
    {"fish", "text/x-fish"},
    {"ps1", "text/plain"},
    {"bat", "application/x-msdos-program"},
    {"cmd", "text/plain"},
    {"c", "text/x-c"},
    {"h", "text/x-c"},
    {"cc", "text/x-c++"},
    {"cpp", "text/x-c++"},
    {"cxx", "text/x-c++"},
    {"hpp", "text/x-c++"},
    {"hh", "text/x-c++"},
    {"hxx", "text/x-c++"},
    {"ipp", "text/x-c++"},
    {"m", "text/x-objcsrc"},
    {"mm", "text/x-objcsrc"},
    {"cs", "text/x-csharp"},
    {"java", "text/x-java-source"},
    {"class", "application/java-vm"},
    {"jar", "application/java-archive"},
    {"war", "application/java-archive"},
    {"kt", "text/x-kotlin"},
    {"kts", "text/x-kotlin"},
    {"scala", "text/x-scala"},
    {"groovy", "text/x-groovy"},
    {"gradle", "text/x-groovy"},
    {"go", "text/x-go"},
    {"rs", "text/rust"},
    {"swift", "text/x-swift"},
    {"dart", "application/vnd.dart"},
    {"hs", "text/x-haskell"},
    {"lhs", "text/x-literate-haskell"},
    {"ml", "text/x-ocaml"},
    {"mli", "text/x-ocaml"},
    {"fs", "text/x-fsharp"},
    {"fsx", "text/x-fsharp"},
    {"ex", "text/x-elixir"},
    {"exs", "text/x-elixir"},
    {"erl", "text/x-erlang"},
    {"hrl", "text/x-erlang"},
    {"clj", "text/x-clojure"},
    {"cljs", "text/x-clojure"},
    {"lisp", "text/x-common-lisp"},
    {"el", "text/x-emacs-lisp"},
    {"scm", "text/x-scheme"},
    {"rkt", "text/x-racket"},
    {"f", "text/x-fortran"},
    {"f90", "text/x-fortran"},
    {"f95", "text/x-fortran"},
    {"for", "text/x-fortran"},
    {"pas", "text/x-pascal"},
    {"asm", "text/x-asm"},
    {"s", "text/x-asm"},
    {"v", "text/x-verilog"},
    {"vhd", "text/x-vhdl"},
    {"vhdl", "text/x-vhdl"},
    {"sql", "application/sql"},
    {"graphql", "application/graphql"},
    {"gql", "application/graphql"},
    {"proto", "text/plain"},
    {"cmake", "text/x-cmake"},
    {"mk", "text/x-makefile"},
    {"diff", "text/x-diff"},
    {"patch", "text/x-diff"},
    {"vue", "text/x-vue"},
    {"svelte", "text/x-svelte"},
    {"scss", "text/x-scss"},
    {"sass", "text/x-sass"},
    {"less", "text/x-less"},
    {"styl", "text/x-styl"},
    {"hbs", "text/x-handlebars-template"},
    {"mustache", "text/plain"},
    {"ejs", "text/plain"},
    {"jinja", "text/plain"},
    {"j2", "text/plain"},
    {"tpl", "text/plain"},
    {"dockerfile", "text/plain"},
    {"env", "text/plain"},
    {"properties", "text/plain"},
    {"lock", "text/plain"},
    {"gitignore", "text/plain"},
    {"editorconfig", "text/plain"},
    {"appcache", "text/cache-manifest"},
    {"manifest", "text/cache-manifest"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"swf", "application/x-shockwave-flash"},
    // images
    {"png", "image/png"},
    {"apng", "image/apng"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"jfif", "image/jpeg"},
    {"pjpeg", "image/jpeg"},
    {"pjp", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"jxl", "image/jxl"},
    {"jp2", "image/jp2"},
    {"j2k", "image/jp2"},
    {"jpx", "image/jpx"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"cur", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"dib", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"xcf", "image/x-xcf"},
    {"pbm", "image/x-portable-bitmap"},
    {"pgm", "image/x-portable-graymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"pnm", "image/x-portable-anymap"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "image/x-xpixmap"},
    {"tga", "image/x-tga"},
    {"exr", "image/x-exr"},
    {"hdr", "image/vnd.radiance"},
    {"dds", "image/vnd.ms-dds"},
    {"ktx", "image/ktx"},
    {"ktx2", "image/ktx2"},
    {"raw", "image/x-panasonic-raw"},
    {"cr2", "image/x-canon-cr2"},
    {"nef", "image/x-nikon-nef"},
    {"dng", "image/x-adobe-dng"},
    {"emf", "image/emf"},
    {"wmf", "image/wmf"},
    {"dwg", "image/vnd.dwg"},
    {"dxf", "image/vnd.dxf"},
    {"fits", "image/fits"},
    {"fit", "image/fits"},
    {"dcm", "application/dicom"},
    // audio
    {"mp3", "audio/mpeg"},
    {"mpga", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"spx", "audio/ogg"},
    {"wav", "audio/wav"},
    {"wave", "audio/wav"},
    {"weba", "audio/webm"},
    {"flac", "audio/flac"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"kar", "audio/midi"},
    {"amr", "audio/amr"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"wma", "audio/x-ms-wma"},
    {"ra", "audio/x-realaudio"},
    {"m3u", "audio/x-mpegurl"},
    {"pls", "audio/x-scpls"},
    {"caf", "audio/x-caf"},
    // video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mp4v", "video/mp4"},
    {"mpg4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"mk3d", "video/x-matroska"},
    {"mka", "audio/x-matroska"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"flv", "video/x-flv"},
    {"f4v", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"m1v", "video/mpeg"},
    {"m2v", "video/mpeg"},
    {"m2ts", "video/mp2t"},
    {"3gp", "video/3gpp"},
    {"3g2", "video/3gpp2"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"mpd", "application/dash+xml"},
    {"h264", "video/h264"},
    {"ivf", "video/x-ivf"},
    // fonts
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"ttc", "font/collection"},
    {"eot", "application/vnd.ms-fontobject"},
    {"pfb", "application/x-font-type1"},
    {"pfa", "application/x-font-type1"},
    {"afm", "application/x-font-type1"},
    // archives and packages
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"bz2", "application/x-bzip2"},
    {"tbz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"txz", "application/x-xz"},
    {"lz", "application/x-lzip"},
    {"lzma", "application/x-lzma"},
    {"lz4", "application/x-lz4"},
    {"zst", "application/zstd"},
    {"br", "application/x-brotli"},
    {"z", "application/x-compress"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"cab", "application/vnd.ms-cab-compressed"},
    {"arj", "application/x-arj"},
    {"cpio", "application/x-cpio"},
    {"iso", "application/x-iso9660-image"},
    {"img", "application/octet-stream"},
    {"dmg", "application/x-apple-diskimage"},
    {"deb", "application/vnd.debian.binary-package"},
    {"rpm", "application/x-rpm"},
    {"apk", "application/vnd.android.package-archive"},
    {"ipa", "application/octet-stream"},
    {"msi", "application/x-msi"},
    {"exe", "application/vnd.microsoft.portable-executable"},
    {"dll", "application/vnd.microsoft.portable-executable"},
    {"so", "application/octet-stream"},
    {"a", "application/octet-stream"},
    {"o", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"dat", "application/octet-stream"},
    {"crx", "application/x-chrome-extension"},
    {"xpi", "application/x-xpinstall"},
    {"torrent", "application/x-bittorrent"},
    // data and science
    {"parquet", "application/vnd.apache.parquet"},
    {"arrow", "application/vnd.apache.arrow.file"},
    {"feather", "application/vnd.apache.arrow.file"},
    {"avro", "application/avro"},
    {"orc", "application/octet-stream"},
    {"h5", "application/x-hdf5"},
    {"hdf5", "application/x-hdf5"},
    {"hdf", "application/x-hdf"},
    {"nc", "application/x-netcdf"},
    {"cdf", "application/x-netcdf"},
    {"npy", "application/octet-stream"},
    {"npz", "application/zip"},
    {"mat", "application/x-matlab-data"},
    {"pkl", "application/octet-stream"},
    {"pickle", "application/octet-stream"},
    {"sqlite", "application/vnd.sqlite3"},
    {"sqlite3", "application/vnd.sqlite3"},
    {"db", "application/vnd.sqlite3"},
    {"mdb", "application/x-msaccess"},
    {"sav", "application/x-spss-sav"},
    {"dta", "application/x-stata-dta"},
    {"rds", "application/octet-stream"},
    {"rdata", "application/octet-stream"},
    {"onnx", "application/octet-stream"},
    {"pt", "application/octet-stream"},
    {"safetensors", "application/octet-stream"},
    {"gguf", "application/octet-stream"},
    {"stl", "model/stl"},
    {"obj", "model/obj"},
    {"mtl", "model/mtl"},
    {"gltf", "model/gltf+json"},
    {"glb", "model/gltf-binary"},
    {"ply", "application/octet-stream"},
    {"fbx", "application/octet-stream"},
    {"usdz", "model/vnd.usdz+zip"},
    {"3mf", "model/3mf"},
    {"wrl", "model/vrml"},
    {"x3d", "model/x3d+xml"},
    {"kml", "application/vnd.google-earth.kml+xml"},
    {"kmz", "application/vnd.google-earth.kmz"},
    {"gpx", "application/gpx+xml"},
    {"shp", "application/octet-stream"},
    {"pdb", "chemical/x-pdb"},
    {"xyz", "chemical/x-xyz"},
    {"mol", "chemical/x-mdl-molfile"},
    {"sdf", "chemical/x-mdl-sdfile"},
    {"cif", "chemical/x-cif"},
    {"fasta", "text/plain"},
    {"fa", "text/plain"},
    {"fastq", "text/plain"},
    // keys, certificates and security
    {"pem", "application/x-pem-file"},
    {"crt", "application/x-x509-ca-cert"},
    {"cer", "application/pkix-cert"},
    {"der", "application/x-x509-ca-cert"},
    {"csr", "application/pkcs10"},
    {"p7b", "application/x-pkcs7-certificates"},
    {"p7c", "application/pkcs7-mime"},
    {"p7s", "application/pkcs7-signature"},
    {"p12", "application/x-pkcs12"},
    {"pfx", "application/x-pkcs12"},
    {"crl", "application/pkix-crl"},
    {"asc", "application/pgp-signature"},
    {"sig", "application/pgp-signature"},
    {"gpg", "application/pgp-encrypted"},
    // misc
    {"ttl", "text/turtle"},
    {"n3", "text/n3"},
    {"nt", "application/n-triples"},
    {"nq", "application/n-quads"},
    {"sparql", "application/sparql-query"},
    {"wsdl", "application/wsdl+xml"},
    {"xul", "application/vnd.mozilla.xul+xml"},
    {"plist", "application/x-plist"},
    {"xap", "application/x-silverlight-app"},
    {"webloc", "application/x-webloc"},
    {"url", "application/internet-shortcut"},
    {"desktop", "application/x-desktop"},
    {"service", "text/plain"},
    {"unit", "text/plain"},
    {"ovpn", "application/x-openvpn-profile"},
    {"pcap", "application/vnd.tcpdump.pcap"},
    {"cap", "application/vnd.tcpdump.pcap"},
};

const std::unordered_map<std::string_view, std::string_view>& mime_map() {
  static const auto map = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    // The first entry of an extension wins.
    for (const auto& [ext, type] : mime_table) m.emplace(ext, type);
    return m;
  }();
  return map;
}

bool within(const fs::path& root, const fs::path& p) {
  auto r = root.native();
  const auto& s = p.native();
  if (s == r) return true;
  if (r.empty() || r.back() != '/') r += '/';
  return s.starts_with(r);
}

struct Found {
  enum Kind { missing, redirect, file } kind = missing;
  std::shared_ptr<http::FileBody> body;
  std::string name;  // decides the content type
};

// The decoded segments of the path after the mount; none when a ".." or a NUL is among them.
std::optional<std::vector<std::string>> segments_of(std::string_view rest) {
  std::string decoded = platform::percent_decode(rest);
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  std::string_view d = decoded;
  while (!d.empty()) {
    auto slash = d.find('/');
    auto seg = d.substr(0, slash);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    d.remove_prefix(slash + 1);
  }
  return out;
}

// The regular file at `p`, if it lies inside `root`, opened through the guarded open: never a
// FIFO or a device (which could block or never end), and the descriptor's own path is checked
// again, so a link swapped in after the first check cannot lead outside. `resolved`: `p` is
// already the result of resolving every link.
Found regular_file(const fs::path& croot, const fs::path& p, std::string name,
                   bool resolved = false) {
  std::error_code ec;
  fs::path real = resolved ? p : fs::canonical(p, ec);
  if (ec || !within(croot, real)) return {};
  auto opened = platform::open_regular(real);
  if (!opened) return {};
  fs::path held = fs::read_symlink(fmt::format("/proc/self/fd/{}", opened->fd.get()), ec);
  if (ec || !within(croot, held)) return {};
  Found f;
  f.kind = Found::file;
  f.name = std::move(name);
  f.body = std::make_shared<http::FileBody>(http::FileBody{std::move(opened->fd), opened->size});
  return f;
}

// The checked look-up: every link resolved by path, the result compared with the resolved root,
// and the opened descriptor's own path compared again.
Found look_up_by_path(const fs::path& root, const std::vector<std::string>& segs,
                      bool trailing_slash) {
  std::error_code ec;
  fs::path croot = fs::canonical(root, ec);
  if (ec) return {};
  fs::path target = croot;
  for (const auto& s : segs) target /= s;
  fs::path real = fs::canonical(target, ec);
  if (ec || !within(croot, real)) return {};
  if (!fs::is_directory(real, ec)) {
    if (trailing_slash) return {};  // "a.txt/" names a folder that is not there
    // Resolved just now; the check of the opened descriptor's own path still follows.
    return regular_file(croot, real, segs.empty() ? std::string() : segs.back(), true);
  }
  // "/files" names the root itself; any other folder is redirected to its slashed path.
  bool redirect = !segs.empty() && !trailing_slash;
  Found index = regular_file(croot, real / "index.html", "index.html");
  if (index.kind == Found::file && redirect) return {Found::redirect, {}, {}};
  return index;
}

// The served root, opened once and kept: resolving its path anew for each request costs a
// system call per component. The latest root is shared by all threads; each keeps its own
// reference so that finding it takes no lock.
struct RootDir {
  std::string path;
  platform::Fd fd;
};

const RootDir* root_dir(const fs::path& root) {
  thread_local std::shared_ptr<const RootDir> mine;
  if (mine && mine->path == root.native()) return mine.get();
  static std::mutex lock;
  static std::shared_ptr<const RootDir> latest;
  std::lock_guard guard(lock);
  if (!latest || latest->path != root.native()) {
    platform::Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return nullptr;
    latest = std::make_shared<const RootDir>(RootDir{root.native(), std::move(fd)});
  }
  mine = latest;
  return mine.get();
}

// Set once the system turns out to have no openat2 (before Linux 5.6).
std::atomic<bool> no_openat2{false};

// `rel` opened below `dir` as open_regular opens (without blocking, never a controlling
// terminal), the system itself refusing any step out of `dir`: "..", a link that leads
// outside, an absolute link, a /proc magic link. -1 with errno when it is not opened.
int open_beneath(int dir, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir, rel.c_str(), &how, sizeof how));
}

// The found file when its descriptor is a regular file; missing for anything else.
Found opened_file(platform::Fd fd, const struct stat& st, std::string name) {
  if (!S_ISREG(st.st_mode)) return {};
  Found f;
  f.kind = Found::file;
  f.name = std::move(name);
  f.body = std::make_shared<http::FileBody>(
      http::FileBody{std::move(fd), static_cast<std::uint64_t>(st.st_size)});
  return f;
}

// The look-up in one system call per file, answered only where its answer is certainly the
// checked look-up's: a file or index page reached without leaving the root, or a target that
// is there but is no regular file. Anything it does not open (a missing name, an absolute link,
// a link leading out) is left to the checked look-up, which decides exactly as before.
std::optional<Found> look_up_beneath(const fs::path& root, const std::vector<std::string>& segs,
                                     bool trailing_slash) {
  if (no_openat2.load(std::memory_order_relaxed)) return std::nullopt;
  const RootDir* dir = root_dir(root);
  if (dir == nullptr) return std::nullopt;
  std::string rel = ".";  // "." for the root itself, else "./a/b"
  for (const auto& s : segs) {
    rel += '/';
    rel += s;
  }
  platform::Fd fd(open_beneath(dir->fd.get(), rel));
  if (!fd) {
    if (errno == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) {
    if (trailing_slash) return Found{};  // "a.txt/" names a folder that is not there
    return opened_file(std::move(fd), st, segs.empty() ? std::string() : segs.back());
  }
  platform::Fd index(open_beneath(dir->fd.get(), rel + "/index.html"));
  if (!index || ::fstat(index.get(), &st) != 0) return std::nullopt;
  Found found = opened_file(std::move(index), st, "index.html");
  // "/files" names the root itself; any other folder is redirected to its slashed path.
  if (found.kind == Found::file && !segs.empty() && !trailing_slash) {
    return Found{Found::redirect, {}, {}};
  }
  return found;
}

Found look_up(const fs::path& root, const std::vector<std::string>& segs, bool trailing_slash) {
  if (auto found = look_up_beneath(root, segs, trailing_slash)) return std::move(*found);
  return look_up_by_path(root, segs, trailing_slash);
}

}  // namespace

std::string_view content_type(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) {
    return "application/octet-stream";
  }
  std::string ext = platform::to_ascii_lower(file_name.substr(dot + 1));
  auto it = mime_map().find(ext);
  return it == mime_map().end() ? std::string_view("application/octet-stream") : it->second;
}

namespace {

// Every answer of the mount: a file from the served tree (a cloned repository, a kernel's saved
// output) runs, if at all, as a sandboxed page of no origin, never as the API's own origin
// that could drive kernels and commands; and it is taken as the type it is given.
http::Response sandboxed(http::Response r) {
  r.headers.set("content-security-policy", "sandbox allow-scripts");
  r.headers.set("x-content-type-options", "nosniff");
  return r;
}

boost::asio::awaitable<http::Response> answer(api::Call& call) {
  const http::Request& request = call.request;
  if (request.method() != "GET" && request.method() != "HEAD") {
    http::Response r = http::Response::empty(405);
    r.headers.set("allow", "GET,HEAD");
    co_return r;
  }
  // A named local: g++ 12 destroys a conditional's temporary twice inside co_await.
  fs::path root;
  if (call.state.root) root = *call.state.root;
  std::string_view path = request.path();
  auto rest = path.substr(std::min(path.size(), mount.size()));
  auto segs = segments_of(rest);
  if (!segs) co_return http::Response::empty(404);
  bool trailing_slash = !rest.empty() && rest.back() == '/';
  // In place, on the connection's own thread: the look-up touches only file metadata, which the
  // system answers from its caches in microseconds, while a trip to the blocking pool and back
  // costs two thread wake-ups per file. The bytes themselves go out as the client takes them.
  auto found = look_up(root, *segs, trailing_slash);
  switch (found.kind) {
    case Found::missing:
      co_return http::Response::empty(404);
    case Found::redirect: {
      // Keeps the query, so a "token=" piece reaches the redirected request too.
      http::Response r = http::Response::empty(307);
      std::string location = std::string(path) + "/";
      if (auto q = request.target().find('?'); q != std::string_view::npos) {
        location += request.target().substr(q);
      }
      r.headers.set("location", std::move(location));
      co_return r;
    }
    case Found::file:
      break;
  }
  http::Response r;
  r.headers.set("content-type", std::string(content_type(found.name)));
  r.file = std::move(found.body);
  co_return r;
}

}  // namespace

boost::asio::awaitable<http::Response> serve(api::Call& call) {
  co_return sandboxed(co_await answer(call));
}

}  // namespace tolvar::static_files
