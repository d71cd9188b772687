/*
 * Checks the way of a request from settings and template to the POST, the log and the returned
 * answer, and then the writing of the verification page. The tests put settings and templates into
 * an installation directory, set config::Conf, call one operation and compare standard error and
 * the log. Which of the two holds a message matters: a failed POST is reported on standard error,
 * while template trouble and requests that need not be sent appear in the log. A template has to
 * be read and filled before an address is needed, so tests about the POST put a template first.
 */
#include "soap/exchange.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ends_run.h"

#include "platform/settings.h"
#include "reruzavazad/gate.h"
#include "reruzavazad/orderfiles.h"
#include "soap/changes.h"
#include "soap_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A line is split at its first equals sign, so "a = b" survives as a value. Blanks and the
// carriage return are trimmed, an empty value is kept, lines without a sign or without a key are
// dropped, and of two equal keys the later wins.
TEST(Settings, ParsesKeyValueLines) {
  auto s = platform::ParseSettings(
      "# hosts\n  production_host = prod.example.test:8443  \n"
      "testing_host=\nstaging_host = a = b\r\nno equals sign\n = nokey\n#download_host = x\nproduction_host = later\n");
  EXPECT_EQ(s, (std::map<std::string, std::string>{
                   {"production_host", "later"}, {"testing_host", ""}, {"staging_host", "a = b"}}));
}

TEST(MaskPassword, EveryFormAndEveryOccurrence) {
  // The mask is the same for passwords of different lengths, so a log does not give the length
  // away.
  const std::string m = "***********";
  // Masking has to compare what the text means, not its bytes: with the password pw!, the
  // references 112, hexadecimal 77 and hexadecimal 21 spell p, w and !. A match may run across the
  // borders of CDATA sections, and the markers inside it go with it. References are resolved once
  // only: &#38;#49; reads as &#49;, not as 1.
  struct Case {
    std::string text, password, shown;
  } cases[] = {
      // as the request templates escape it, twice
      {"<P>a&amp;b&#43;c</P><Q>a&amp;b&#43;c</Q>", "a&b+c", "<P>" + m + "</P><Q>" + m + "</Q>"},
      // plain, as a decoded fault string quotes it
      {"Invalid password a&b+c for user", "a&b+c", "Invalid password " + m + " for user"},
      // as an XML writer escapes it, with and without the quote entities
      {"<faultstring>bad p&amp;w&lt;&gt;+</faultstring>", "p&w<>+", "<faultstring>bad " + m + "</faultstring>"},
      {"<x>&quot;p&apos;&amp;</x> <y>&#34;p&#39;&amp;</y>", "\"p'&", "<x>" + m + "</x> <y>" + m + "</y>"},
      // all forms in one text
      {"a<b a&lt;b a&lt;b", "a<b", m + " " + m + " " + m},
      // as an answer may carry it: numeric references, decimal and
      // hexadecimal; quotes escaped with the plus sign raw; a CDATA section
      // split where the password holds its end marker
      {"<f>&#112;&#x77;&#X21;</f>", "pw!", "<f>" + m + "</f>"},
      {"<f>&#34;p+&#39;</f>", "\"p+'", "<f>" + m + "</f>"},
      {"<f><![CDATA[a]]]]><![CDATA[>b]]></f>", "a]]>b", "<f><![CDATA[" + m + "]]></f>"},
      {"<f>p<![CDATA[w&lt;]]>&#x3C;</f>", "pw&lt;<", "<f>" + m + "</f>"},
      {"<f>&#xE9;t\xC3\xA9</f>", "\xC3\xA9t\xC3\xA9", "<f>" + m + "</f>"},
      // references that are none (a surrogate, an HTML entity), and a
      // password that is a reference itself
      {"<f>&#xD800;</f>", "\xED\xA0\x80", "<f>&#xD800;</f>"},
      {"<f>&nbsp;</f>", "\xC2\xA0", "<f>&nbsp;</f>"},
      {"<f>&#38;#49;</f> <g>&#49;</g>", "&#49;", "<f>" + m + "</f> <g>" + m + "</g>"},
      // deep in a long answer, after references and a section
      {std::string(3000, 'x') + "&amp;<![CDATA[y]]>" + "&lt;z" + "<f>&#112;<![CDATA[w]]>!</f>", "pw!",
       std::string(3000, 'x') + "&amp;<![CDATA[y]]>" + "&lt;z" + "<f>" + m + "</f>"},
      // nothing to mask
      {"<P></P>", "", "<P></P>"},
      {"<P>secret-not</P>", "secret!", "<P>secret-not</P>"},
  };
  for (const auto& c : cases) EXPECT_EQ(soap::MaskPassword(c.text, c.password), c.shown) << c.text;
}

using SoapCallTest = SoapInstallation;

// The environment name must match exactly, capitals included, and the service must be a known one.
// A port written with the host passes into the address.
TEST_F(SoapCallTest, EndpointTableFromSettings) {
  put("etc/reruzavazad.conf", "production_host = prod.example.test\ntesting_host = 127.0.0.1:8443\n");
  EXPECT_EQ(soap::ServerUrl("production", "ZepQuery"), "https://prod.example.test/bb/ws/ZepQuery");
  EXPECT_EQ(soap::ServerUrl("testing", "ZepOrder"), "https://127.0.0.1:8443/bb/ws/ZepOrder");
  EXPECT_EQ(soap::ServerUrl("staging", "ZepOrder"), "");  // host not set
  EXPECT_EQ(soap::ServerUrl("Production", "ZepQuery"), "");
  EXPECT_EQ(soap::ServerUrl("testing", "ZepOther"), "");
}

TEST_F(SoapCallTest, UnknownEnvironmentFailsThePost) {
  config::Conf.Environment = "demo";
  logger::Verbose = true;
  put("lib/soap/issueOrder.xml", "<P>{{Password}}</P><P>{{Password}}</P><O>{{OrderID}}</O>");
  // The template escapes & and + in this password, so the expected log line shows that the escaped
  // form is masked too, at both places.
  config::Conf.Password = "a&b+c";
  CaptureStderr();
  const soap::Answer answer = soap::IssueOrder("QRVO1");
  const auto err = unstamped(GetCapturedStderr());
  EXPECT_FALSE(answer.ok);
  EXPECT_THAT(err, ElementsAre("issueOrder HTTP POST Error: no address for the service ZepOrder in the environment "
                                "\"demo\" (not one of production, testing, staging: run with -configure)"));
  // The leading number is the log level, 7 for debug. Server and request are logged before the
  // POST is tried, so they are there although it fails.
  EXPECT_THAT(logged(), ElementsAre("7 API Server: ", "7 issueOrder API Request: <P>***********</P><P>***********</P><O>QRVO1</O>"));
}

// Port 1 on the loopback address is used because nothing is expected to listen there, so the test
// needs no network. The end of the message is the transport's own wording and is left unchecked.
TEST_F(SoapCallTest, ConnectionRefused) {
  put("etc/reruzavazad.conf", "testing_host = 127.0.0.1:1\n");
  put("lib/soap/issueRenewal.xml", "<O>{{OrderID}}</O>");
  CaptureStderr();
  EXPECT_FALSE(soap::RenewOrder("QRVO1").ok);
  const auto err = unstamped(GetCapturedStderr());
  ASSERT_EQ(err.size(), 1u);
  EXPECT_THAT(err[0], HasSubstr("issueRenewal HTTP POST Error: POST https://127.0.0.1:1/bb/ws/ZepOrder: "));
  EXPECT_THAT(logged(), ElementsAre());  // not verbose: no debug lines
}

TEST_F(SoapCallTest, MissingTemplateIsAWarningAndNothingIsSent) {
  put("etc/reruzavazad.conf", "testing_host = 127.0.0.1:1\n");
  logger::Verbose = true;
  CaptureStderr();
  EXPECT_FALSE(soap::IssueOrder("QRVO1").ok);
  EXPECT_EQ(GetCapturedStderr(), "");  // no POST, so no "HTTP POST Error"
  // Even in verbose mode there is no request line: the call ends before there is a request to log.
  EXPECT_THAT(logged(),
              ElementsAre("4 issueOrder Template Error: open ../lib/soap/issueOrder.xml: No such file or directory"));
}

TEST_F(SoapCallTest, TemplateExecutionErrorIsAWarning) {
  put("etc/reruzavazad.conf", "testing_host = 127.0.0.1:1\n");
  put("lib/soap/getByOrderID.xml", "<O>{{OrderID}}</O><X>{{OrderNumber}}</X>");
  CaptureStderr();
  const soap::Answer answer = soap::QueryOrder("QRVO1");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(answer.ok);
  // The answer returned after a failure is empty, so its dates are unset and cannot be taken for
  // the service's.
  EXPECT_FALSE(answer.response.Body.Command.Response.QueryResponseHeader.Timestamp);
  EXPECT_THAT(logged(),
              ElementsAre("4 getByOrderID Template Error: template getByOrderID: no field \"OrderNumber\" in its data"));
}

TEST_F(SoapCallTest, TemplateParseErrorStopsBeforeSending) {
  put("lib/soap/orderSAN.xml", "{{#SANEntry}}<SANEntry>");
  logger::Verbose = true;
  // The call ends the process, so it runs in a child process; the last argument is a pattern for
  // what the child writes to standard error. An unknown field only gives a warning, but a template
  // that cannot be parsed ends the run.
  EXPECT_EXIT(EndsRun([&] { soap::OrderSAN("QRVO1", {{"a.example.test", "ADDITION"}}, {}); }), testing::ExitedWithCode(1),
              "orderSAN: Unclosed section \"SANEntry\"");
}

TEST_F(SoapCallTest, ChangeRequestsWithNothingToAsk) {
  // Neither "none" nor "verify" asks for a change of the certificate, so OrderSAN has nothing to
  // request.
  const soap::Actions seen = {{"a.example.test", "none"}, {"b.example.test", "verify"}};
  // The elements of a braced list are evaluated from left to right, so the log lines come in the
  // order of the calls.
  CaptureStderr();
  // Nothing to send is no failure, and nothing was answered.
  for (const soap::Answer& answer : {soap::OrderSAN("QRVO1", seen, {}), soap::OrderSAN("QRVO1", {}, {}),
                                     soap::VerifyMetaTag("https", "QRVO1",
                                                         {{"c.example.test", "CANCEL"}, {"d.example.test", "none"}})}) {
    EXPECT_TRUE(answer.ok);
    EXPECT_FALSE(answer.response.Body.Command.Response.OrderResponseHeader.Timestamp);
  }
  EXPECT_EQ(GetCapturedStderr(), "");  // nothing was sent
  EXPECT_THAT(logged(), ElementsAre("6 The current certificate does not need any updates",
                                    "6 The current certificate does not need any updates",
                                    "6 There are no subject alternative names that need verification"));
}

TEST_F(SoapCallTest, VerificationCountsNames) {
  config::Conf.Environment = "";
  // The log counts 3 for these four entries, so not every action calls for verification; the
  // additions and deletions are what makes OrderSAN send a request here.
  const soap::Actions actions = {{"a.example.test", "verify"},
                                 {"b.example.test", "ADDITION"},
                                 {"c.example.test", "verify"},
                                 {"d.example.test", "DELETE"}};
  for (auto name : {"urlVerification", "orderSAN"}) put(std::string("lib/soap/") + name + ".xml", "<O>{{OrderID}}</O>");
  CaptureStderr();
  // A failed exchange is no answer: not ok, and no verdict of the service.
  for (const soap::Answer& answer : {soap::VerifyMetaTag("http", "QRVO1", actions), soap::OrderSAN("QRVO1", actions, {})}) {
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(answer.refused);
  }
  EXPECT_THAT(unstamped(GetCapturedStderr()),
              ElementsAre(HasSubstr("urlVerification HTTP POST Error:"), HasSubstr("orderSAN HTTP POST Error:")));
  EXPECT_THAT(logged(), ElementsAre("6 Verifing domain control for 3 name(s)", "6 Requesting certificate update"));
}

// The page as the run writes it, through the real gate.
class PageTest : public SoapInstallation {
 protected:
  // The test framework builds a new fixture for each test, so a gate is not shared between tests.
  std::unique_ptr<reruzavazad::Gate> realGate = reruzavazad::ChooseGate(false);
};

TEST_F(PageTest, WritesTheVerificationPage) {
  const std::string tag = R"(<meta name="veltoria-verification" content="0123456789abcdef0123456789abcdef">)";
  // Triple braces insert the tag as markup, double braces escape it; the page checks both forms of
  // one value.
  put("lib/html/index.html", "<head>{{{MetaTag}}}</head><p>{{MetaTag}}</p>\n");
  // The expected mode 0644 depends on the process's mask, so the mask is fixed first instead of
  // being taken from the caller.
  umask(022);
  EXPECT_TRUE(reruzavazad::WritePage(*realGate, tag));
  EXPECT_EQ(get("html/index.html"),
            "<head>" + tag + "</head><p>&lt;meta name=&#34;veltoria-verification&#34; content=&#34;"
                             "0123456789abcdef0123456789abcdef&#34;&gt;</p>\n");
  struct stat st {};
  ASSERT_EQ(stat((root_ / "html/index.html").c_str(), &st), 0);
  // The mask of 07777 drops the file type but keeps the special bits, so a stray one would fail
  // the test.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The second page is shorter than the first, so a write that did not replace the whole file
  // would leave a tail behind.
  EXPECT_TRUE(reruzavazad::WritePage(*realGate, ""));
  EXPECT_EQ(get("html/index.html"), "<head></head><p></p>\n");

  std::filesystem::remove(root_ / "lib/html/index.html");  // a missing template makes an empty page
  EXPECT_TRUE(reruzavazad::WritePage(*realGate, tag));
  EXPECT_EQ(get("html/index.html"), "");
  EXPECT_THAT(logged(), ElementsAre());
}

TEST_F(PageTest, FailuresAreInfo) {
  put("html/index.html", "old");
  put("lib/html/index.html", "{{{Meta}}}");
  EXPECT_FALSE(reruzavazad::WritePage(*realGate, "m"));
  // The page is filled in before the file is touched, so a template error leaves the old page in
  // place.
  EXPECT_EQ(get("html/index.html"), "old");
  put("lib/html/index.html", "{{{MetaTag}}}");
  // Without its directory the page cannot be written; the call returns false and logs at level 6,
  // and the run goes on.
  std::filesystem::remove_all(root_ / "html");
  EXPECT_FALSE(reruzavazad::WritePage(*realGate, "m"));
  EXPECT_THAT(logged(), ElementsAre("6 Error executing template: template indexHtml: no field \"Meta\" in its data",
                                    HasSubstr("6 Error writing file: ")));
}

// As with the request templates, an unclosed section ends the process; the message names the
// template.
TEST_F(PageTest, ParseErrorStopsTheProcess) {
  put("lib/html/index.html", "{{#MetaTag}}");
  EXPECT_EXIT(EndsRun([&] { reruzavazad::WritePage(*realGate, "m"); }), testing::ExitedWithCode(1), "indexHtml");
}
