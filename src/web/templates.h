#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace zz::web {

// A set of named mustache templates for the HTML pages the server fills (setup wizard, portal).
// Templates are named by their file name ("setup.html"). Every template of the set is available
// to the others as a partial under that name ({{> footer.html}}). One template may be the
// layout: a page rendered with the layout is rendered first, then the layout is rendered with
// the same data plus "Content", the page's HTML, which the layout places with {{{Content}}}.
//
// Values are HTML-escaped unless the template asks for them raw ({{{...}}}). The set is filled
// once, before it is shared; rendering does not change it, so any number of threads may render.
class TemplateSet {
 public:
  // Reads and parses one file; on failure nothing is added.
  Result<> addFile(const std::string& path);
  // Adds every file matching a glob pattern ("/opt/zovadido/web/templates/setup/*.html"). A
  // pattern that matches nothing fails, as does any file that cannot be read or parsed; on
  // failure nothing of this call is added.
  Result<> addGlob(const std::string& pattern);
  // Adds a template from text under a name.
  Result<> add(std::string name, std::string text);

  // The template that wraps pages; "" for none. It need not be in the set yet, but a render
  // fails while it is missing.
  void setLayout(std::string name) { layout_ = std::move(name); }

  bool has(std::string_view name) const { return templates_.find(name) != templates_.end(); }
  bool empty() const { return templates_.empty(); }

  // Renders the named template with `data`, which must be a JSON object (numbers print in
  // their JSON form; null, false and "" count as false in sections), inside the layout when one is set and `name` is not the layout
  // itself. A missing template or a render error fails.
  Result<std::string> render(std::string_view name, const nlohmann::json& data) const;
  // The same without the layout.
  Result<std::string> renderBare(std::string_view name, const nlohmann::json& data) const;

 private:
  Result<std::string> renderOne(std::string_view name, const nlohmann::json& data) const;

  std::map<std::string, std::string, std::less<>> templates_;
  std::string layout_;
};

}  // namespace zz::web
