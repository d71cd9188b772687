// Text templates (kainjow mustache) for the order-service requests and the
// verification page. Every inserted value is escaped for markup; {{{x}}}
// inserts trusted markup as it is. A name the data lacks is an error, not an
// empty text, so that a template that does not fit its record is noticed.
#pragma once

#include <expected>
#include <string>

#include <kainjow/mustache.hpp>

namespace platform {

using TemplateData = kainjow::mustache::data;
using TemplateObject = kainjow::mustache::object;
using TemplateList = kainjow::mustache::list;

// The escaping of inserted values: & < > " ' + become &amp; &lt; &gt; &#34;
// &#39; &#43;, and a NUL character becomes U+FFFD.
std::string EscapeMarkup(const std::string& text);

enum class TemplateFailure { Parse, Execute };

struct TemplateError {
  TemplateFailure kind;
  std::string text;
};

// Parses `text` as the template `name` and executes it with `data`.
std::expected<std::string, TemplateError> Render(const std::string& name, const std::string& text,
                                                 const TemplateData& data);

}  // namespace platform
