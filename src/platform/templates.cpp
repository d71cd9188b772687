/*
 * Renders mustache templates and turns a name missing from the data into an error. Render parses
 * the text, installs EscapeMarkup as the escaping, and renders through a StrictContext, which
 * collects the missing names on the way. They are examined once rendering is over, and the
 * finished text is returned only if there are none.
 */
#include "platform/templates.h"

#include <vector>


namespace platform {

namespace mustache = kainjow::mustache;

namespace {

// Looks names up like mustache does and notes every name that resolves to
// nothing; mustache itself would insert an empty text for those.
class StrictContext : public mustache::context<std::string> {
 public:
  explicit StrictContext(const mustache::data* data) : mustache::context<std::string>(data) {}

  const mustache::data* get(const std::string& name) const override {
    const auto* found = mustache::context<std::string>::get(name);
    // Only absence is noted: a field that is present but false or empty is found, and passes.
    if (!found) missing_.push_back(name);
    return found;
  }

  // Partials are not part of any record: naming one is an error too.
  const mustache::data* get_partial(const std::string& name) const override {
    // The ">" marks a partial in the error text, as in: no field ">footer".
    missing_.push_back(">" + name);
    return nullptr;
  }

  const std::vector<std::string>& missing() const { return missing_; }

 private:
  // Mutable because the lookups that fill it override const methods.
  mutable std::vector<std::string> missing_;
};

}  // namespace

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  // One pass over the input, so the "&" of an entity just written is not escaped again: "<"
  // becomes "&lt;", never "&amp;lt;".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::string, TemplateError> Render(const std::string& name, const std::string& text,
                                                 const TemplateData& data) {
  mustache::mustache tmpl(text);
  if (!tmpl.is_valid())
    return std::unexpected(TemplateError{TemplateFailure::Parse, "template " + name + ": " + tmpl.error_message()});
  tmpl.set_custom_escape(EscapeMarkup);
  StrictContext ctx(&data);
  std::string out = tmpl.render(ctx);
  // Checked a second time because rendering can itself set an error, which is reported ahead of
  // missing names.
  if (!tmpl.is_valid())
    return std::unexpected(TemplateError{TemplateFailure::Execute, "template " + name + ": " + tmpl.error_message()});
  if (!ctx.missing().empty())
    return std::unexpected(TemplateError{TemplateFailure::Execute,
                                         "template " + name + ": no field \"" + ctx.missing().front() + "\" in its data"});
  return out;
}

}  // namespace platform
