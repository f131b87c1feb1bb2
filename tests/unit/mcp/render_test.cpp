#include "mcp/render.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace json = platform::json;
using tolvar::mcp::render_output;
using tolvar::mcp::strip_ansi;
using tolvar::mcp::tb_line;
using tolvar::session::Msg;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

Msg msg(std::string_view type, std::string_view content) {
  Msg m;
  m.msg.header.push_back("msg_type", type);
  m.msg.content = parse(content);
  m.channel = "iopub";
  return m;
}

std::string rendered(const std::vector<Msg>& msgs) {
  return json::to_string(json::Value(render_output(msgs)));
}

std::string text_of(const std::vector<Msg>& msgs) {
  auto items = render_output(msgs);
  EXPECT_GE(items.size(), 1u);
  return std::string(*items[0].find("text")->as_string());
}

TEST(StripAnsi, Table) {
  const std::string e = "\x1b";
  const std::string b = "\x07";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain text\r\n\b", "plain text\r\n\b"},
      {e + "[31mred" + e + "[0m", "red"},
      {e + "[1;32mword rest", "word rest"},
      {e + "]0;title" + b + "text", "text"},
      {e + "]8;;http://x" + e + "\\label" + e + "]8;;" + e + "\\", "label"},
      {"end" + e, "end"},
      {"a" + e + "[12;", "a"},
      {"a" + e + "]no end", "a"},
      {e + "(B", "B"},
      {e + e + "[31m", "[31m"},
      {e + "[1" + e + "[31m", "31m"},
      // Inside a command an ESC not followed by "\" is dropped with nothing else.
      {e + "]t" + e + e + "\\after", "after"},
      {e + "]t" + e + b + "after", "after"},
      // BEL outside a command, and C1 controls, stay.
      {b + "\u009b", b + "\u009b"},
      // Multi-byte characters survive whole, also the one taken after an ESC.
      {"é" + e + "[0m日本" + e + "[1m🎉", "é日本🎉"},
      {e + "é!", "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.want) << json::to_string(c.in);
}

TEST(TbLine, KeepsShortensOrDrops) {
  const std::string long_code(500, 'x');
  EXPECT_EQ(*tb_line("short"), "short");
  EXPECT_EQ(*tb_line(std::string(180, 'y')), std::string(180, 'y'));
  EXPECT_EQ(*tb_line(long_code), std::string(180, 'x') + "\u2026");
  const std::string frame = "    File \"x.py\", line 1" + std::string(300, 'z');
  EXPECT_EQ(*tb_line(frame), frame);
  const std::string cell = "\tCell In[3]" + std::string(300, 'z');
  EXPECT_EQ(*tb_line(cell), cell);
  EXPECT_FALSE(tb_line(std::string(100, ' ') + std::string(200, '^')));
  EXPECT_FALSE(tb_line(std::string(250, '~')));
  // Blank is not a marker line: it is shortened like any other.
  EXPECT_EQ(*tb_line(std::string(200, ' ')), std::string(180, ' ') + "\u2026");
  // Characters, not bytes: 200 two-byte letters are cut after 180 of them.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 180; ++i) want += "é";
  EXPECT_EQ(*tb_line(accents), want + "\u2026");
}

TEST(RenderOutput, PartExample) {
  const std::vector<Msg> msgs = {
      msg("stream", R"({"name":"stdout","text":"a\n"})"),
      msg("stream", R"({"name":"stdout","text":["b","\n"]})"),
      msg("execute_result", R"({"data":{"text/plain":"3"}})"),
  };
  EXPECT_EQ(text_of(msgs), "<stdout>\na\nb\n</stdout>\n<execute_result>\n3\n</execute_result>");
  EXPECT_EQ(rendered({msgs[2]}), R"([{"type":"text","text":"3"}])");
}

TEST(RenderOutput, Table) {
  const std::string e = "\\u001b";
  struct Case {
    std::vector<Msg> msgs;
    std::string want;  // the rendered items as compact JSON
  } cases[] = {
      {{}, R"([{"type":"text","text":""}])"},
      {{msg("stream", R"({"name":"stdout","text":""})"), msg("status", R"({})")},
       R"([{"type":"text","text":""}])"},
      // One block stays exactly as it is, its line feed included.
      {{msg("stream", R"({"name":"stdout","text":"42\n"})")}, R"([{"type":"text","text":"42\n"}])"},
      // A stream without a string name is stdout; colour codes go.
      {{msg("stream", R"({"name":3,"text":")" + e + R"([31mred)" + e + R"([0m"})")},
       R"([{"type":"text","text":"red"}])"},
      {{msg("stream", R"({"name":"stdout","text":"a\n"})"),
        msg("stream", R"({"name":"stderr","text":"b\n"})")},
       R"([{"type":"text","text":"<stdout>\na\n</stdout>\n<stderr>\nb\n</stderr>"}])"},
      // Three blocks, not two: a chunk in between starts a new block.
      {{msg("stream", R"({"name":"stdout","text":"a"})"),
        msg("stream", R"({"name":"stderr","text":"b"})"),
        msg("stream", R"({"name":"stdout","text":"c\r \n\n"})")},
       R"([{"type":"text","text":"<stdout>\na\n</stdout>\n<stderr>\nb\n</stderr>\n<stdout>\nc\r \n</stdout>"}])"},
      // Errors without a usable traceback show ename and evalue, escapes kept.
      {{msg("error", R"({"ename":"E)" + e + R"([1m","evalue":"v"})")},
       R"([{"type":"text","text":"E\u001b[1m: v"}])"},
      {{msg("error", R"({"ename":"E","evalue":"v","traceback":[]})")},
       R"([{"type":"text","text":"E: v"}])"},
      {{msg("error", R"({"ename":"E","evalue":["v",1],"traceback":[""]})")},
       R"([{"type":"text","text":"E: v"}])"},
      // A traceback: entries but the last go through line shortening, then all joined.
      {{msg("error", R"({"ename":"E","evalue":"v","traceback":[")" + e + R"([31mTrace\n)" +
                         std::string(300, '^') + R"(\nend\n","last"]})")},
       R"([{"type":"text","text":"Trace\nend\n\nlast"}])"},
      {{msg("error", R"({"traceback":[")" + std::string(300, 'q') + R"("]})")},
       R"([{"type":"text","text":")" + std::string(300, 'q') + R"("}])"},
      // Displays: the first text representation, then images after all text.
      {{msg("execute_result", R"({"data":{"text/plain":"fig","image/png":"iVBO"}})"),
        msg("display_data", R"({"data":{"image/webp":"UklG","image/jpeg":"/9j/"}})")},
       R"([{"type":"text","text":"fig"},{"type":"image","data":"iVBO","mimeType":"image/png"},)"
       R"({"type":"image","data":"/9j/","mimeType":"image/jpeg"}])"},
      {{msg("display_data", R"({"data":{"text/plain":"p","text/html":"<b>h</b>"}})"),
        msg("stream", R"({"name":"stdout","text":"s"})")},
       R"([{"type":"text","text":"<display_data mime=\"text/html\">\n<b>h</b>\n</display_data>\n)"
       R"(<stdout>\ns\n</stdout>"}])"},
      {{msg("display_data", R"({"data":{"application/json":{"a":1}}})")},
       R"([{"type":"text","text":""}])"},
      {{msg("display_data", R"({"data":[1]})"),
        msg("execute_result", R"({"data":{"text/plain":{"a":1}}})")},
       R"([{"type":"text","text":"{\"a\":1}"}])"},
  };
  for (const auto& c : cases) {
    std::string in;
    for (const auto& m : c.msgs) in += json::to_string(m.msg.content) + " ";
    EXPECT_EQ(rendered(c.msgs), c.want) << in;
  }
}

TEST(RenderOutput, MessagesWithoutTypeAreSkipped) {
  Msg untyped = msg("stream", R"({"name":"stdout","text":"x"})");
  untyped.msg.header = json::Object();
  EXPECT_EQ(rendered({untyped}), R"([{"type":"text","text":""}])");
}

TEST(ToolResults, Shapes) {
  EXPECT_EQ(json::to_string(tolvar::mcp::text_result("ok")),
            R"({"content":[{"type":"text","text":"ok"}],"isError":false})");
  EXPECT_EQ(json::to_string(tolvar::mcp::error_result("no")),
            R"({"content":[{"type":"text","text":"no"}],"isError":true})");
}

}  // namespace
