#pragma once
// Approximate language-model token counts of notebook content: a heuristic over characters with
// flat prices for images and per-page prices for PDF documents. Pure functions; nothing fails,
// and content that cannot be read simply costs less.
#include <cstdint>
#include <string_view>

#include <platform/json.hpp>
#include <platform/regex.hpp>

namespace tolvar::tokens {

inline constexpr std::uint64_t per_image = 1200;
inline constexpr std::uint64_t per_pdf_page = 2663;

// Limits of the inflation of a PDF's object streams: a few kilobytes of deflate data would
// otherwise allocate gigabytes. What was inflated up to a limit still counts.
inline constexpr std::size_t max_stream_bytes = std::size_t{16} << 20;
inline constexpr std::size_t max_document_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_streams = 1024;

// The estimate of one text.
[[nodiscard]] std::uint64_t count(std::string_view text);

// The estimate of one MIME bundle: its preferred text type, plus 1200 per image and 2663 per
// PDF page.
[[nodiscard]] std::uint64_t bundle(const platform::json::Object& bundle);

// The token object of a cell: "source", "outputs" when the outputs are an array, "attachments"
// when `attachments` has an entry.
[[nodiscard]] platform::json::Object cell(const platform::json::Value& cell,
                                          const platform::json::Object* attachments);

// The page count of a PDF document: the largest /Count of a /Type /Pages dictionary found in its
// bytes or in its inflated object streams; 0 when there is none.
[[nodiscard]] std::uint64_t pdf_pages(std::string_view bytes);

// The start of an object stream's data, and a page-tree node's page count (group 1 or 2).
[[nodiscard]] const platform::regex::Regex& OBJ_STM();
[[nodiscard]] const platform::regex::Regex& PDF_COUNT();

}  // namespace tolvar::tokens
