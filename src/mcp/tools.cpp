#include "mcp/tools.hpp"

#include <initializer_list>

namespace tolvar::mcp {

namespace json = platform::json;

namespace {

struct Prop {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  std::initializer_list<std::string_view> choices = {};
};

json::Value entry(std::string_view name, std::string_view description, json::Value schema) {
  json::Object out;
  out.push_back("name", name);
  out.push_back("description", description);
  out.push_back("inputSchema", std::move(schema));
  return out;
}

json::Value schema(std::initializer_list<Prop> props,
                   std::initializer_list<std::string_view> required) {
  json::Object properties;
  for (const Prop& p : props) {
    json::Object prop;
    prop.push_back("type", p.type);
    if (p.choices.size() > 0) {
      json::Array choices;
      for (std::string_view c : p.choices) choices.push_back(c);
      prop.push_back("enum", std::move(choices));
    }
    prop.push_back("description", p.description);
    properties.push_back(p.name, std::move(prop));
  }
  json::Object out;
  out.push_back("type", "object");
  out.push_back("additionalProperties", false);
  out.push_back("properties", std::move(properties));
  if (required.size() > 0) {
    json::Array names;
    for (std::string_view r : required) names.push_back(r);
    out.push_back("required", std::move(names));
  }
  return out;
}

constexpr std::string_view code_text = "Code to execute";
constexpr std::string_view kernel_or_current =
    "Exact dialog name/path, kernel id, or unique id prefix; omit for current";

}  // namespace

json::Value empty_schema() {
  json::Object out;
  out.push_back("type", "object");
  out.push_back("properties", json::Object());
  out.push_back("additionalProperties", false);
  return out;
}

json::Value exec_tool(std::string_view name, std::string_view description) {
  return entry(name, description,
               schema({{"code", "string", code_text},
                       {"dlgname", "string",
                        "One-call override: use the existing kernel bound here without changing "
                        "the current kernel"}},
                      {"code"}));
}

json::Value scoped_exec_tool(std::string_view name, std::string_view description) {
  return entry(name, description, schema({{"code", "string", code_text}}, {"code"}));
}

json::Value lifecycle_tool(std::string_view name, std::string_view description) {
  return entry(name, description, schema({{"kernel", "string", kernel_or_current}}, {}));
}

json::Array tools() {
  json::Array out;
  out.push_back(entry("list_kernels",
                      "List Tolvar kernels, including dialog bindings and which kernel is "
                      "current for this MCP session.",
                      empty_schema()));
  out.push_back(entry(
      "create",
      "Create (or get) the kernel bound to a dialog name/path and make it current. Plain py/lua "
      "execution starts its own kernel when none is current. New kernels default to Python; "
      "language=luau selects bundled Luau. An existing binding is reused unchanged; an explicit "
      "language mismatch errors. A kernel this call creates is stopped when the MCP session ends "
      "unless autoclose is false; existing kernels are never claimed for autoclose.",
      schema({{"dlgname", "string", "Dialog name or path used as the kernel binding"},
              {"autoclose", "boolean",
               "Stop this kernel when the MCP session ends (default true; ignored when the "
               "kernel already existed)"},
              {"language",
               "string",
               "Language for a new kernel (default python); when explicit, must match an "
               "existing binding",
               {"python", "luau"}}},
             {"dlgname"})));
  out.push_back(
      entry("use_kernel",
            "Select an already-running kernel as current for this MCP session, without "
            "changing or restarting it.",
            schema({{"kernel", "string", "Exact dialog name/path, kernel id, or unique id prefix"}},
                   {"kernel"})));
  out.push_back(entry("delete_kernel",
                      "Stop a kernel permanently and forget it. With no argument, stops this MCP "
                      "session's current kernel.",
                      schema({{"kernel", "string", kernel_or_current}}, {})));
  out.push_back(exec_tool(
      "py",
      "Run Python/IPython code, preserving kernel state across calls. Starts a Python kernel when "
      "none is current, stopped at session end. A selected non-Python kernel is an error, not a "
      "language switch. Code runs as an IPython cell: magics work as written, e.g. %%bash."));
  out.push_back(exec_tool(
      "lua",
      "Run Luau code in the bundled native kernel. Start with help() for the usage guide and "
      "examples; help('ex.edit_file') gives function details. Provides persistent globals and "
      "native rg.search/rg.find, fs.read_text, ex.view_file/ex.edit_file, "
      "ex.view_cell/ex.edit_cell, ex.edit_text, os.execute, and io.popen APIs. Starts a Luau "
      "kernel when none is current, stopped at session end. A selected non-Luau kernel is an "
      "error, not a language switch. local variables are cell-local; Python startup/inspectors "
      "do not run."));
  out.push_back(lifecycle_tool("restart",
                               "Restart a kernel under the same id with a fresh interpreter. MCP "
                               "creation provenance survives the restart."));
  out.push_back(lifecycle_tool("interrupt",
                               "Send SIGINT to a kernel, normally to interrupt a concurrently "
                               "running py or lua call."));
  return out;
}

json::Array scoped_tools() {
  json::Array out;
  out.push_back(scoped_exec_tool(
      "py",
      "Run Python/IPython code in this dialog's kernel, preserving state across calls. Creates "
      "Python if unbound; a language mismatch errors. Magics like %%bash work as written."));
  out.push_back(scoped_exec_tool(
      "lua",
      "Run Luau code in this dialog's bundled native kernel, preserving globals across calls. "
      "Start with help() for the usage guide and examples; help('ex.edit_file') gives function "
      "details. Creates Luau if unbound; a language mismatch errors. Native APIs include "
      "rg.search/rg.find, fs.read_text, ex.view_file/ex.edit_file, ex.view_cell/ex.edit_cell, "
      "ex.edit_text, os.execute, and io.popen."));
  out.push_back(entry("interrupt",
                      "Send SIGINT to this dialog's running kernel. This never creates a kernel.",
                      empty_schema()));
  return out;
}

}  // namespace tolvar::mcp
