// The texts of the native API: each function's documentation and the quick-start guide.
#include "native/api.hpp"

namespace tolvar::native::api {

const std::array<std::pair<std::string_view, std::string_view>, 17> DOCS = {{
    {"help",
     "help(name?) -> string\n"
     "With no argument, return the bundled quick-start guide and API index. With a function name "
     "such as 'ex.edit_file', return its signature and documentation (the same text as Jupyter "
     "inspection). Unknown names raise an error. Use print(help()) inside a longer cell."},
    {"rg.search",
     "rg.search(pattern, options?) -> {matches, complete}\n"
     "Native text search. Options: root (default '.'), includes, excludes, exts, hidden, ignore, "
     "max_depth, case_sensitive, before_context, after_context, max_results (optional; unlimited "
     "by default). Matches contain path, line_number, lnhash, line, kind and byte spans; a line "
     "that is not UTF-8 has U+FFFD in place of what is not, and its spans and lnhash are those of "
     "the line as given. lnhash is the address ex.edit_file edits that line by; in a file with "
     "lone carriage returns, which end lines for the editor, its number runs ahead of "
     "line_number. \\b and \\B see only ASCII letters, digits and _ as word characters, while "
     "\\w knows every script: \\bété\\b finds nothing in 'un été chaud', and \\bt matches "
     "inside 'été'. Result collection is cancellable; truncation, or a folder that could not be "
     "read, sets complete=false."},
    {"rg.find",
     "rg.find(options?) -> {paths, complete}\n"
     "Native file discovery. Options also accept pattern. No external rg/fd executable is used."},
    {"ex.edit_text",
     "ex.edit_text(text, script) -> {text, lines, hashes, modified, deleted, origins, printed}\n"
     "Apply an ordane script to a private copy. Hash addresses are verified. Interrupts are "
     "checked between commands. Does not write files. Text preserves whether the original ended "
     "in a newline."},
    {"fs.read_text",
     "fs.read_text(path) -> string\n"
     "Read a UTF-8 file. Relative paths use the kernel working directory. Interrupts are checked "
     "before and after the read, not during it. Filesystem and UTF-8 errors propagate normally."},
    {"ex.lnhash",
     "ex.lnhash(line_number, text) -> address\n"
     "Create a verified address from a known line, normally obtained from ex.view_file/view_cell "
     "or rg.search."},
    {"ex.view_text",
     "ex.view_text(text, start?, end?) -> string\n"
     "Show hash-addressed lines. Optional start/end are 1-based, inclusive."},
    {"ex.view_file",
     "ex.view_file(path, start?, end?) -> string\n"
     "Read a UTF-8 file and show hash-addressed lines. Expands ~; optional range is 1-based, "
     "inclusive."},
    {"ex.view_cell",
     "ex.view_cell(path, cell_id, start?, end?) -> string\n"
     "Show hash-addressed notebook cell source. Cell ID may be exact or a unique prefix."},
    {"ex.edit_file",
     "ex.edit_file(path, commands, options?) -> {files, changed, diff}\n"
     "Commands are arrays such as {{address, 's', 'old', 'new'}}. Fields are strings; nested "
     "global commands use arrays. Supports path:address and path.ipynb:cellid:address prefixes, "
     "including m/t destinations. Options: inplace=true (false previews), sw=4. All commands "
     "succeed before any writes; not an atomic multi-file transaction. Each file result includes "
     "path, cell, changed, diff, lines, hashes, modified, deleted, origins, printed. Interrupts "
     "are checked between commands, so an interrupted batch writes nothing; writes once begun "
     "are completed and not rolled back."},
    {"ex.edit_cell",
     "ex.edit_cell(path, cell_id, commands, options?) -> result\n"
     "Edit one existing notebook cell by exact ID or unique prefix. Commands may be a compact "
     "script or command arrays. Options: inplace=true (false previews), sw=4. Preserves notebook "
     "metadata, outputs, source representation and trailing newline. Interrupts are checked "
     "between commands, so an interrupted edit writes nothing; a completed write is not rolled "
     "back."},
    {"os.execute",
     "os.execute(command?) -> success/nil, 'exit'/'signal', code\n"
     "Run /bin/sh -c with stdout/stderr as kernel streams. With no command, report shell "
     "availability. Inherits kernel cwd/environment; stdin is closed (noninteractive). Use bash -c "
     "explicitly for Bash syntax. Interrupt kills the process group and reaps the shell."},
    {"io.popen",
     "io.popen(command, mode?) -> pipe or nil, message, errno\n"
     "Run /bin/sh -c; mode 'r' reads stdout (default), 'w' writes stdin. Pipe methods: read, "
     "lines, write, flush, close, seek (always fails for a pipe). read accepts l/L/a/n with "
     "optional * prefix, byte counts, and multiple formats. write accepts strings/numbers and "
     "returns the pipe. close returns os.execute-style status. Writes are unbuffered; no "
     "setvbuf/default streams/io.open. stderr and write-mode stdout are pumped during pipe "
     "operations. Pipes may persist across cells; explicitly close them. Interrupt/shutdown/GC "
     "terminates outstanding processes; interrupt closes all kernel-owned pipes."},
    {"io.type",
     "io.type(value) -> 'file', 'closed file', or nil\n"
     "Check whether a value is a popen handle and whether it is still open."},
    {"io.close",
     "io.close(pipe) -> success/nil, 'exit'/'signal', code\n"
     "Equivalent to pipe:close(); waits interruptibly and reaps the shell."},
    {"display",
     "display(mime_bundle)\n"
     "Publish a Jupyter MIME bundle, e.g. display({['text/markdown']='**hello**'})."},
    {"print",
     "print(...)\n"
     "Write tab-separated values and a newline to this execution's stdout."},
}};

namespace {

// Markdown, wrapped at about 80 columns, ending with a newline.
constexpr std::string_view guide_text = R"guide(# Tolvar Luau quick start

A function's signature and details come from help with its name, for example
help('ex.edit_file'). help() returns this guide as text; print(help()) shows it
inside a longer cell. The API index below lists the available names. No Python,
separate Lua install or network is needed.

## Cells and state

Globals and functions persist between calls; locals exist only in their cell.
Arrays are 1-based. A cell is one expression, or a chunk ending in an explicit
return: the last statement of a chunk is not returned implicitly.

    saved = 40           -- global: available in later cells
    local temporary = 2  -- local: only this cell
    return saved + temporary

print(...) produces stdout; display({["text/markdown"]="**hello**"}) publishes a
MIME bundle. These are Luau cells, not Python/IPython: there are no imports and
no %%bash magics.

## Find, search, and read

    rg.find({root=".", pattern="README"}).paths
    rg.search("TODO", {root=".", exts={"*.rs"}, max_results=20})
    fs.read_text("README.md")

Search results contain matches and complete; each match includes path,
line_number, lnhash, line, kind and byte spans. Search and find have no default
result cap; an explicit max_results sets complete=false if results were omitted.
help("rg.search") lists the options. Relative paths use the kernel working
directory.

## View first, then edit

    ex.view_file("notes.txt")
    ex.view_cell("analysis.ipynb", "cell-id-prefix")

Views show lineno|hash|content. Copy the lineno|hash| address from a fresh view or
from an rg.search match's lnhash; never invent it or compute it from guessed
content. Stale addresses fail rather than overwrite unseen changes. Cell IDs are
exact or a unique prefix, and cells must already exist.

    local cmds = {{ADDRESS, "s", "TODO", "DONE"}}
    ex.edit_file("notes.txt", cmds, {inplace=false})  -- preview
    ex.edit_file("notes.txt", cmds)                   -- write

File edits write by default and return {files, changed, diff} (files: one result
per target); cell edits return one result. Options also accept sw (indent width,
default 4).

    ex.edit_cell("analysis.ipynb", "cell-id-prefix", {{ADDRESS, "c", "x = 1"}})

Commands are arrays of string fields whose text payloads are literal (no
delimiters or dot terminators):

    {ADDRESS, "s", "old", "new", "gi"}  -- substitute; flags g and i
    {ADDRESS, "c", "new text"}          -- replace the addressed lines
    {ADDRESS, "a", "new line"}          -- append; i inserts before
    {ADDRESS, "d"}                      -- delete; p prints a hash-addressed view
    {ADDRESS, ">", "2"}                 -- indent twice; < dedents
    {"%", "g", "TODO", {"p"}}           -- run {"p"} on every line matching TODO

Substitution patterns use the editor's regular-expression syntax; replacements
use $1/${name} for captures and $$ for a literal dollar. Other operations are j
(join), sort, y (transliterate), m (move) and t (copy). Ranges are "START,END".
The special addresses % (whole buffer) and $ (last line) do not verify hashes. A
missing file is created with an append at "0|0000|". Source addresses and m/t
destinations can be qualified as path:address or path.ipynb:cellid:address; a
bare destination inherits the source's target:

    ex.edit_file("src.txt", {{"src.txt:" .. ADDRESS, "t", "dest.txt:0|0000|"}})

ex.edit_text never writes files and takes the compact script syntax, which
differs from command arrays; ex.edit_cell also accepts compact scripts:

    ex.edit_text("TODO: review\n", "%s/TODO/DONE/g").text

All commands must succeed before writes begin; this is not an atomic multi-file
transaction. Notebook metadata, outputs, source representation and trailing
newlines are preserved.

## Shell commands and pipes

    os.execute("printf hello | tr a-z A-Z")

os.execute runs /bin/sh -c, streams stdout and stderr, and returns success/nil,
"exit"/"signal" and a code; os.execute() alone checks shell availability.
Commands inherit the kernel's working directory and environment; Bash syntax
needs an explicit bash -c. Invoked programs must exist, and commands are
noninteractive (stdin closed).

    local p = assert(io.popen("git status --short"))
    local out = p:read("*a")
    local ok, kind, code = p:close()
    print(out)
    return ok, kind, code

The default popen mode "r" reads stdout; mode "w" writes stdin. read supports
l/L/a/n (with optional *), byte counts and multiple formats; lines() gives an
iterator; write accepts strings and numbers, returns the handle and is
unbuffered. Close pipes explicitly; they can persist across cells. stderr and
write-mode stdout are forwarded during pipe operations. help("io.popen") has
details. This is not the complete Lua io library: there is no io.open, no
default streams and no setvbuf.

## Interrupts and side effects

Interrupts stop Lua loops and native searches, and edits between their commands,
before anything is written. File reads are short native calls that interrupts
wait for, and completed writes are not rolled back.
Subprocess interrupts kill outstanding kernel-owned process groups, close pipes
and reap direct children; the kernel remains reusable. Earlier statements are not
rolled back. This is trusted local scripting, not an OS sandbox or a
memory-limited environment.
)guide";

}  // namespace

std::string guide() {
  std::string out(guide_text);
  out += "\n## API index\n\n";
  for (const auto& [name, doc] : DOCS) {
    std::string_view first = doc.substr(0, doc.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    out += first;
    out += '\n';
  }
  return out;
}

std::optional<std::string_view> documentation(std::string_view name) {
  for (const auto& [n, doc] : DOCS) {
    if (n == name) return doc;
  }
  return std::nullopt;
}

}  // namespace tolvar::native::api
