/*
 * Keeps mustache templates as plain text by name and renders them with JSON data. Adding a
 * template parses it only to check the syntax. Each render parses the text again and converts the
 * data into a fresh context, so rendering changes nothing in the set. Wrapping a page in the
 * layout takes two passes through renderOne, the second one receiving the first one's output as
 * "Content".
 */
#include "web/templates.h"

#include <glob.h>

#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <kainjow/mustache.hpp>

#include "core/text.h"

namespace zz::web {
namespace mustache = kainjow::mustache;
namespace {

// Recursively copies the JSON tree into mustache's own types. Nothing in the result points back
// into `j`.
mustache::data toData(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      mustache::data obj{mustache::data::type::object};
      for (const auto& [key, value] : j.items()) obj.set(key, toData(value));
      return obj;
    }
    case nlohmann::json::value_t::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& value : j) list.push_back(toData(value));
      return list;
    }
    case nlohmann::json::value_t::string: {
      // An empty text prints as nothing either way; as false it also skips {{#x}} sections,
      // so pages can fall back with {{^x}}default{{/x}}.
      const auto& s = j.get_ref<const std::string&>();
      return s.empty() ? mustache::data(false) : mustache::data(s);
    }
    case nlohmann::json::value_t::boolean: return mustache::data(j.get<bool>());
    // Numbers are passed as their JSON text, so 0 becomes the text "0" and not false, and a
    // section on it is still shown.
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return mustache::data(j.dump());
    default: return mustache::data(false);  // null, discarded, binary
  }
}

// The parsed template is thrown away; only the verdict and the error message are used.
Result<> checkSyntax(const std::string& name, const std::string& text) {
  mustache::mustache tmpl{text};
  if (!tmpl.is_valid()) return fail("parse template " + name + ": " + tmpl.error_message());
  return {};
}

}  // namespace

Result<> TemplateSet::add(std::string name, std::string text) {
  if (auto ok = checkSyntax(name, text); !ok) return ok;
  // A template already stored under this name is replaced. The check has to come first, so that a
  // bad text leaves the old one in place.
  templates_.insert_or_assign(std::move(name), std::move(text));
  return {};
}

Result<> TemplateSet::addFile(const std::string& path) {
  auto text = text::readFile(path);
  if (!text) return fail(text.error());
  // The directory is dropped from the name, so files with equal names in different directories
  // replace one another.
  return add(std::filesystem::path(path).filename().string(), std::move(*text));
}

Result<> TemplateSet::addGlob(const std::string& pattern) {
  glob_t g{};
  // A missing or unreadable directory simply matches nothing.
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  // The paths are copied out because globfree releases the strings that gl_pathv points to.
  std::vector<std::string> paths;
  if (rc == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  if (rc == GLOB_NOMATCH || (rc == 0 && paths.empty())) return fail("pattern matches no files: " + text::quote(pattern));
  if (rc != 0) return fail("list templates " + text::quote(pattern) + ": out of memory");

  // Files are read and checked into this list first and stored only after the last one has passed.
  // Inserting inside the loop would leave part of the files in the set when a later one fails.
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const auto& path : paths) {
    auto text = text::readFile(path);
    if (!text) return fail(text.error());
    std::string name = std::filesystem::path(path).filename().string();
    if (auto ok = checkSyntax(name, *text); !ok) return ok;
    parsed.emplace_back(std::move(name), std::move(*text));
  }
  for (auto& [name, text] : parsed) templates_.insert_or_assign(std::move(name), std::move(text));
  return {};
}

Result<std::string> TemplateSet::renderOne(std::string_view name, const nlohmann::json& data) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) return fail("template " + text::quote(name) + " is not defined");

  // Partials are added to the context as keys below, which needs an object at the top level.
  if (!data.is_object()) return fail("render template " + it->first + ": data is not a JSON object");
  mustache::data ctx = toData(data);
  // Every other template is reachable as a partial. The lookup goes through the data, so a
  // data key of the same name would shadow it; template names carry a dot, data keys don't.
  for (const auto& [other, text] : templates_) {
    // The partial holds a pointer to the stored text and copies it only when a template uses it.
    // The pointer stays valid because the set must not change while a render runs.
    const std::string* body = &text;
    ctx.set(other, mustache::data(mustache::partial([body] { return *body; })));
  }

  try {
    mustache::mustache tmpl{it->second};
    std::string out = tmpl.render(ctx);
    // Rendering can fail without throwing, so the error state is checked again here besides the
    // catch below.
    if (!tmpl.is_valid()) return fail("render template " + it->first + ": " + tmpl.error_message());
    return out;
  } catch (const std::exception& e) {
    return fail("render template " + it->first + ": " + e.what());
  }
}

Result<std::string> TemplateSet::renderBare(std::string_view name, const nlohmann::json& data) const {
  return renderOne(name, data);
}

Result<std::string> TemplateSet::render(std::string_view name, const nlohmann::json& data) const {
  // Asking for the layout by name renders it once, without wrapping it in itself.
  if (layout_.empty() || name == layout_) return renderOne(name, data);
  if (!has(name)) return fail("template " + text::quote(name) + " is not defined");
  auto page = renderOne(name, data);
  if (!page) return page;
  nlohmann::json outer = data;
  // Goes into a copy, since the caller's data is const, and replaces any "Content" key the caller
  // supplied. The page itself was rendered with the caller's value.
  outer["Content"] = std::move(*page);
  return renderOne(layout_, outer);
}

}  // namespace zz::web
