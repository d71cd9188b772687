/*
 * Checks how platform::Render fills templates, and that the request and page templates under
 * install/lib give the expected documents. A shipped template is read from the source tree, filled
 * with data from soap::TemplateDataOf, parsed again with pugixml and flattened to one line, so the
 * tests compare element names, order and decoded text, not raw markup. A problem on that path is
 * returned as text in place of the shape, so a failed comparison prints its reason.
 */
#include <pugixml.hpp>

#include <gtest/gtest.h>

#include "ends_run.h"

#include <fstream>
#include <sstream>

#include "platform/templates.h"
#include "soap/exchange.h"

using platform::TemplateData;

namespace {

// A file that cannot be opened gives an empty string and no failure here; request() then reports
// it as "not XML: ".
std::string shipped(const std::string& rel) {
  std::ifstream in(std::string(RZ_SOURCE_DIR) + "/install/lib/" + rel);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The element names and texts below `node`, as "Name=text" or "Name{...}".
std::string shape(const pugi::xml_node& node) {
  // For example, <A>1</A><B><C>2</C></B> below the node gives "A=1 B{C=2}".
  std::string out;
  for (auto child : node.children()) {
    // Blank text and comments between elements are passed over, so the indentation of a template
    // does not matter.
    if (child.type() != pugi::node_element) continue;
    if (!out.empty()) out += ' ';
    bool nested = false;
    // One element among the children is enough to recurse; an element without any is shown with
    // its text, which may be empty, as in "AddressLine2=".
    for (auto c : child.children()) nested = nested || c.type() == pugi::node_element;
    if (nested) {
      out += std::string(child.name()) + "{" + shape(child) + "}";
    } else {
      out += std::string(child.name()) + "=" + child.text().get();
    }
  }
  return out;
}

// Renders a shipped request template and returns the shape of its Request.
std::string request(const std::string& op, const soap::RequestData& data) {
  auto body = platform::Render(op, shipped("soap/" + op + ".xml"), soap::TemplateDataOf(data));
  if (!body) return "render error: " + body.error().text;
  pugi::xml_document doc;
  if (!doc.load_string(body->c_str())) return "not XML: " + *body;
  auto envelope = doc.document_element();
  EXPECT_STREQ(envelope.name(), "soapenv:Envelope");
  EXPECT_STREQ(envelope.attribute("xmlns:soapenv").value(), "http://schemas.xmlsoap.org/soap/envelope/");
  EXPECT_STREQ(envelope.attribute("xmlns:zep").value(), "urn:corvane:zep:1");
  // pugixml does not resolve namespaces, so names are matched with their literal prefixes. A
  // missing Body gives a null node whose child is null too, so one check covers both.
  auto operation = envelope.child("soapenv:Body").child(("zep:" + op).c_str());
  if (!operation) return "no operation element: " + *body;
  return shape(operation.child("Request"));
}

}  // namespace

TEST(Templates, EscapesInsertedValues) {
  // The length 15 is passed because the text holds a NUL, at which a plain C string would end; it
  // comes out as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(platform::EscapeMarkup(std::string("a&b<c>d\"e'f+g\0h", 15)), "a&amp;b&lt;c&gt;d&#34;e&#39;f&#43;g\xEF\xBF\xBDh");
  TemplateData d;
  // The value already holds an entity: double braces escape it again, to &amp;amp;, while the
  // triple and ampersand forms insert it as it is.
  d.set("x", "<b>&amp;</b>");
  auto out = platform::Render("t", "[{{x}}] [{{{x}}}] [{{&x}}]", d);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "[&lt;b&gt;&amp;amp;&lt;/b&gt;] [<b>&amp;</b>] [<b>&amp;</b>]");
}

TEST(Templates, UnknownNamesAndParseErrors) {
  TemplateData d;
  d.set("Known", "k");
  TemplateData entry;
  entry.set("Name", "n");
  d.set("List", platform::TemplateList{entry});
  EXPECT_EQ(platform::Render("t", "{{Known}}{{#List}}-{{Name}}{{/List}}", d).value_or("?"), "k-n");
  // Mustache commonly renders an unknown name as nothing; here each of these is an Execute
  // failure, so a misspelt field cannot silently leave a gap in a request.
  for (auto text : {"{{Unknown}}", "{{#List}}{{Nome}}{{/List}}", "{{#Missing}}x{{/Missing}}", "{{Known.Deeper}}",
                    "{{> partial}}"}) {
    auto out = platform::Render("t", text, d);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().kind, platform::TemplateFailure::Execute) << text;
  }
  // The section is never closed, which is a Parse failure, and its text must name the template.
  auto out = platform::Render("getByOrderID", "<a>{{#List}}</a>", d);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, platform::TemplateFailure::Parse);
  EXPECT_NE(out.error().text.find("getByOrderID"), std::string::npos);
  EXPECT_EQ(platform::Render("t", "", d).value_or("?"), "");
}

TEST(Templates, InstalledParseErrorStopsTheProcess) {
  EXPECT_EXIT(EndsRun([&] { soap::RenderInstalled("orderSAN", "{{/SANEntry}}", TemplateData{}); }), testing::ExitedWithCode(1),
              "orderSAN");
}

TEST(ShippedTemplates, RequestShapes) {
  // The password holds markup characters, yet the expected text has it unescaped: parsing undoes
  // exactly one level of escaping, so a missing or doubled one would show.
  const std::string password = "p&ss+w<rd'\"";
  soap::SoapRequest plain{"user", password, "QRVO0000000001", {}};
  const std::string credentials = "UserName=user Password=" + password + " OrderID=QRVO0000000001";
  for (auto op : {"getByOrderID", "issueOrder", "issueRenewal"}) EXPECT_EQ(request(op, plain), credentials) << op;

  soap::SoapRequest changes = plain;
  changes.SANEntry = std::vector<soap::SANEntry>{{"a.example.test", "ADDITION", true}, {"b.example.test", "CANCEL", false}};
  EXPECT_EQ(request("orderSAN", changes),
            credentials + " SANEntry{Name=a.example.test Operation=ADDITION Wildcard=true}" +
                " SANEntry{Name=b.example.test Operation=CANCEL Wildcard=false}");
  // With SANEntry unset the template writes no entries and does not fail.
  EXPECT_EQ(request("orderSAN", plain), credentials);

  soap::SoapRequest verify = plain;
  verify.SANEntry = std::vector<soap::SANVerification>{{"a.example.test", "https"}};
  EXPECT_EQ(request("urlVerification", verify), credentials + " SANEntry{Name=a.example.test Protocol=https}");
  // Each operation's entries have their own shape: the other fields are not there.
  EXPECT_NE(request("orderSAN", verify).find("render error"), std::string::npos);

  // Covers the nested Config, empty address lines that stay as empty elements, and a CSR whose
  // line breaks and plus sign must survive escaping and parsing.
  soap::orderOVRequest ov;
  ov.Config = {"user", password, "testing",
               {"Org & Co", "IT", "Street 1", "", "", "Town", "State", "12345", "DE", "+49 1"},
               {"Ann", "Lee", "+49 2", "ann@example.test"}};
  ov.Hostname = "www.example.test.";
  ov.ApproverEmail = "admin@example.test";
  ov.CSR = "-----BEGIN CERTIFICATE REQUEST-----\nAB+/\n-----END CERTIFICATE REQUEST-----\n";
  EXPECT_EQ(request("orderOV", ov),
            "Config{UserName=user Password=" + password +
                " Environment=testing Organization{Organization=Org & Co OrganizationalUnit=IT AddressLine1=Street 1"
                " AddressLine2= AddressLine3= Locality=Town StateOrProvince=State PostalCode=12345 Country=DE"
                " Phone=+49 1} Contact{FirstName=Ann LastName=Lee Phone=+49 2 Email=ann@example.test}}"
                " Hostname=www.example.test. ApproverEmail=admin@example.test CSR=" + ov.CSR);
}

TEST(ShippedTemplates, PageHasMetaTagInHead) {
  TemplateData d;
  const std::string tag = R"(<meta name="veltoria-verification" content="0123456789abcdef0123456789abcdef">)";
  d.set("MetaTag", tag);
  auto page = platform::Render("indexHtml", shipped("html/index.html"), d);
  ASSERT_TRUE(page);
  const auto head = page->find("<head>"), end = page->find("</head>"), at = page->find(tag);
  // A tag that is not found gives npos, the largest value, so at < end fails for it as well.
  EXPECT_TRUE(head != std::string::npos && at > head && at < end) << *page;
}
