/*
 * Checks how the text of a SOAP answer becomes typed values, from the bottom up: single integers,
 * booleans and times first, then whole documents, then the match with the order that was asked
 * for. Decode takes the text and, optionally, the name of an operation; given a name, it also
 * requires that operation's answer and its parts. A failed decode yields an error text instead of
 * a partly filled answer, and the tables look for the telling part of that text. CheckOrderId
 * works on a decoded answer, so it comes after Decode.
 */
#include "soap/decode.h"

#include <gtest/gtest.h>

using namespace std::chrono;

namespace {

// The response text goes in unescaped, so callers can pass elements, comments, CDATA or
// deliberately broken markup. Whatever is passed as decl stands before the root element, which
// lets tests change the encoding or add a document type declaration.
std::string envelope(const std::string& response, const std::string& decl = R"(<?xml version="1.0" encoding="UTF-8"?>)") {
  return decl + R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:zep="urn:corvane:zep:1">)"
                R"(<soapenv:Body><zep:getByOrderIDResponse><Response>)" +
         response + "</Response></zep:getByOrderIDResponse></soapenv:Body></soapenv:Envelope>";
}

}  // namespace

// The whole text has to be the number: one optional sign and decimal digits, with no blanks around
// them. 9223372036854775807 is the largest value that fits; one more is refused, not clamped or
// wrapped.
TEST(SoapValues, Integers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  for (const Case& c : std::vector<Case>{{"0", true, 0},
                                          {"-4001", true, -4001},
                                          {"+7", true, 7},
                                          {"9223372036854775807", true, INT64_MAX},
                                          {"-9223372036854775808", true, INT64_MIN},
                                          {"9223372036854775808", false, 0},
                                          {"", false, 0},
                                          {" 1", false, 0},
                                          {"1 ", false, 0},
                                          {"+-1", false, 0},
                                          {"-", false, 0},
                                          {"1.0", false, 0},
                                          {"0x10", false, 0}}) {
    auto v = soap::ParseInteger(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << '"' << c.text << '"';
    // The zero in the failing rows is filler and is not compared. Testing v as well keeps a failed
    // parse from being dereferenced after the check above has reported it.
    if (c.ok && v) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
}

// Unlike integers, booleans may have white space around them, even a no-break space. Case is not
// free, though: TRUE, True and true are words, tRUE is not.
TEST(SoapValues, Booleans) {
  for (auto word : {"1", "t", "T", "TRUE", "true", "True", " true\n", "\u00a0true"}) EXPECT_EQ(soap::ParseBoolean(word), true) << word;
  // An empty optional is unequal to false, so a word that fails to parse cannot pass here as a
  // false one.
  for (auto word : {"0", "f", "F", "FALSE", "false", "False", "\tF "}) EXPECT_EQ(soap::ParseBoolean(word), false) << word;
  for (auto word : {"", " ", "yes", "tRUE", "2", "on"}) EXPECT_FALSE(soap::ParseBoolean(word).has_value()) << word;
}

TEST(SoapValues, TimeStamps) {
  const auto base = sys_days{2026y / December / 15} + 8h + 30min;  // 08:30 UTC
  EXPECT_EQ(soap::ParseTime("2026-12-15T08:30:00Z"), base);
  // The offset is subtracted to reach UTC: 09:30 at +01:00 is 08:30, and 03:00 at -05:30 is 03:00
  // plus 5:30, again 08:30.
  EXPECT_EQ(soap::ParseTime("2026-12-15T09:30:00.000+01:00"), base);
  EXPECT_EQ(soap::ParseTime("2026-12-15T03:00:00-05:30"), base);
  EXPECT_EQ(soap::ParseTime("2026-12-15T08:30:00.123456789Z"), base + 123456789ns);
  // The digits after the point are a decimal fraction, not a count of some unit: .5 is 500 ms,
  // while nine digits reach down to single nanoseconds.
  EXPECT_EQ(soap::ParseTime("2026-12-15T08:30:00.5Z"), base + 500ms);
  // The zone, the seconds and the letter T are required, and a day must exist in its month, as 30
  // February does not. Hour 24, a point without digits, an offset without its colon and anything
  // before or after the time are refused too.
  for (auto text : {"", "2026-12-15T08:30:00", "2026-12-15 08:30:00Z", "2026-12-15T08:30Z", "2026-02-30T00:00:00Z",
                    "2026-12-15T24:00:00Z", "2026-12-15T08:30:00.Z", "2026-12-15T08:30:00+0100",
                    "2026-12-15T08:30:00+24:00", " 2026-12-15T08:30:00Z", "2026-12-15T08:30:00Zjunk"})
    EXPECT_FALSE(soap::ParseTime(text).has_value()) << text;
}

TEST(SoapValues, TimeStampsBeyondTheClockKeepTheirOrder) {
  // Years the clock's nanoseconds cannot hold (a "never ends" 9999, a "long
  // ago" 0001) stay set and on their side of every other time.
  const auto now = std::chrono::system_clock::now();
  // A signed 64-bit count of nanoseconds since 1970 covers roughly the years 1677 to 2262. Plain
  // conversion of the year 9999 would overflow and could land in the past, making an endless term
  // look expired.
  auto late = soap::ParseTime("9999-12-31T23:59:59Z");
  auto early = soap::ParseTime("0001-01-01T00:00:00+01:00");
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(early.has_value());
  // 2261 and 1700 lie near the two ends of what the clock can hold, so these comparisons are much
  // stricter than the ones with the present time below.
  EXPECT_GT(*late, *soap::ParseTime("2261-01-01T00:00:00Z"));
  EXPECT_LT(*early, *soap::ParseTime("1700-01-01T00:00:00Z"));
  EXPECT_GT(*late, now);
  EXPECT_LT(*early, now);
}

// One answer exercises lists, nested parts, escaped text, CDATA and elements that are not there.
TEST(SoapDecode, FullQueryAnswer) {
  // The Unknown element holds a second Licenses with the text "bad". It must be skipped with all
  // its content: if it were read for the order, the decode would fail as a malformed number, or as
  // a repeated element. The three certificates differ in form on purpose: one ends in a line
  // break, one is CDATA, one is plain.
  const std::string body = envelope(R"(
    <QueryResponseHeader><SuccessCode>-1</SuccessCode>
      <Errors><Error><ErrorCode>-4001</ErrorCode><ErrorField>OrderID</ErrorField><ErrorMessage>Order not found</ErrorMessage></Error>
              <Error><ErrorCode>-2</ErrorCode><ErrorField></ErrorField><ErrorMessage>second</ErrorMessage></Error></Errors>
      <Errors><Error><ErrorCode>3</ErrorCode></Error></Errors>
      <Timestamp>2026-12-15T09:30:00.000+01:00</Timestamp><ReturnCount>1</ReturnCount></QueryResponseHeader>
    <OrderDetail>
      <OrderInfo><OrderID>QRVO0000000001</OrderID><Licenses>2</Licenses><InsuranceOption>true</InsuranceOption>
        <DomainName>www.example.test</DomainName><OrderDate>2026-01-01T00:00:00Z</OrderDate><OrderStatus>4</OrderStatus>
        <Unknown><Licenses>bad</Licenses></Unknown></OrderInfo>
      <VeltoOVSANInfo><MetaTag>&lt;meta name="veltoria-verification" content="ab"&gt;</MetaTag>
        <VeltoOVSANDetail><VeltoOVSAN>a.example.test</VeltoOVSAN><VeltoOVSANStatus>3</VeltoOVSANStatus></VeltoOVSANDetail>
        <VeltoOVSANDetail><VeltoOVSAN>b.example.test</VeltoOVSAN><VeltoOVSANStatus>1</VeltoOVSANStatus></VeltoOVSANDetail>
      </VeltoOVSANInfo>
      <CertificateInfo><EndDate>2027-12-15T08:30:00Z</EndDate><SerialNumber> 01 </SerialNumber></CertificateInfo>
      <Fulfillment><CACertificates>
          <CACertificate><CACertType>INTER</CACertType><CACert>one
</CACert></CACertificate>
          <CACertificate><CACert><![CDATA[two]]></CACert></CACertificate>
          <CACertificate><CACert>three</CACert></CACertificate>
        </CACertificates>
        <ServerCertificate><X509Cert>-----BEGIN CERTIFICATE-----&#10;x</X509Cert></ServerCertificate></Fulfillment>
    </OrderDetail>)");
  auto decoded = soap::Decode(body);
  // Later lines read through the decoded value, so the test has to stop here on failure; the
  // message then tells why.
  ASSERT_TRUE(decoded) << decoded.error();
  const auto& r = decoded->Body.Command.Response;
  EXPECT_EQ(r.QueryResponseHeader.SuccessCode, -1);
  // The first Errors element holds two entries and the second one holds one. They are joined into
  // a single list in document order, so the last entry is the 3.
  ASSERT_EQ(r.QueryResponseHeader.Errors.size(), 3u);
  EXPECT_EQ(r.QueryResponseHeader.Errors[0].ErrorCode, -4001);
  EXPECT_EQ(r.QueryResponseHeader.Errors[0].ErrorField, "OrderID");
  EXPECT_EQ(r.QueryResponseHeader.Errors[1].ErrorMessage, "second");
  EXPECT_EQ(r.QueryResponseHeader.Errors[2].ErrorCode, 3);
  EXPECT_EQ(r.QueryResponseHeader.Timestamp, sys_days{2026y / December / 15} + 8h + 30min);
  EXPECT_EQ(r.QueryResponseHeader.ReturnCount, 1);
  // A part that is missing from the answer is still there as a member with its dates unset, so
  // callers can read it without asking first. The same goes for the missing OrderDeactivatedDate
  // below.
  EXPECT_FALSE(r.OrderResponseHeader.Timestamp);
  const auto& d = r.OrderDetail;
  EXPECT_EQ(d.OrderInfo.OrderID, "QRVO0000000001");
  EXPECT_EQ(d.OrderInfo.Licenses, 2);
  EXPECT_TRUE(d.OrderInfo.InsuranceOption);
  EXPECT_EQ(d.OrderInfo.OrderStatus, 4);
  EXPECT_TRUE(d.OrderInfo.OrderDate);
  EXPECT_FALSE(d.OrderInfo.OrderDeactivatedDate);
  EXPECT_EQ(d.VeltoOVSANInfo.MetaTag, R"(<meta name="veltoria-verification" content="ab">)");
  ASSERT_EQ(d.VeltoOVSANInfo.VeltoOVSANDetail.size(), 2u);
  EXPECT_EQ(d.VeltoOVSANInfo.VeltoOVSANDetail[1].VeltoOVSAN, "b.example.test");
  EXPECT_EQ(d.VeltoOVSANInfo.VeltoOVSANDetail[1].VeltoOVSANStatus, 1);
  // Text fields keep their blanks and line breaks exactly; the trimming done for booleans does not
  // apply to them.
  EXPECT_EQ(d.CertificateInfo.SerialNumber, " 01 ");
  ASSERT_EQ(d.Fulfillment.CACertificates.CACertificate.size(), 3u);
  EXPECT_EQ(d.Fulfillment.CACertificates.CACertificate[0].CACertType, "INTER");
  EXPECT_EQ(d.Fulfillment.CACertificates.CACertificate[0].CACert, "one\n");
  EXPECT_EQ(d.Fulfillment.CACertificates.CACertificate[1].CACert, "two");
  EXPECT_EQ(d.Fulfillment.CACertificates.CACertificate[2].CACert, "three");
  EXPECT_EQ(d.Fulfillment.ServerCertificate.X509Cert, "-----BEGIN CERTIFICATE-----\nx");
}

// Without an operation name, the root and the command may be called anything and prefixes do not
// matter. Fault is the exception: it is recognised by its name and kept out of Command, even
// though it comes first in the Body, where taking the first child as the command would pick it.
TEST(SoapDecode, AnyRootAndCommandNameFaultApart) {
  auto decoded = soap::Decode(R"(<x:Whatever xmlns:x="urn:a" xmlns:y="urn:b"><y:Body>
      <y:Fault><faultcode>soapenv:Server</faultcode><faultstring>Bad credentials</faultstring></y:Fault>
      <anyName><Response><OrderID>QRVO1</OrderID><OrderResponseHeader><SuccessCode>0</SuccessCode></OrderResponseHeader>
      <VeltoOVSANInfo><MetaTag>m</MetaTag></VeltoOVSANInfo></Response></anyName></y:Body></x:Whatever>)");
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->Body.Fault.Faultcode, "soapenv:Server");
  EXPECT_EQ(decoded->Body.Fault.Faultstring, "Bad credentials");
  EXPECT_EQ(decoded->Body.Command.Response.OrderID, "QRVO1");
  EXPECT_EQ(decoded->Body.Command.Response.VeltoOVSANInfo.MetaTag, "m");
}

TEST(SoapDecode, BadAnswersFailWhole) {
  struct Case {
    // The error is matched as a substring, so a row needs only the part of the message that tells
    // its cause.
    std::string name, body, error;
  };
  // Truncation at 120 characters cuts inside the start tag of the root. A malformed value fails
  // the whole decode and names its element, so a bad date cannot pass for an unset one. The NUL
  // byte is added as a std::string of length one because a plain literal would end at it. A
  // document type declaration is refused as such, whether its entity is internal or points to a
  // file.
  const std::vector<Case> cases = {
      {"empty body", "", ""},
      {"not XML", "Internal Server Error", ""},
      {"truncated", envelope("<OrderID>1</OrderID>").substr(0, 120), ""},
      {"empty date", envelope("<OrderDetail><OrderInfo><OrderDeactivatedDate></OrderDeactivatedDate></OrderInfo></OrderDetail>"),
       "OrderDeactivatedDate"},
      {"empty number", envelope("<OrderResponseHeader><SuccessCode/></OrderResponseHeader>"), "SuccessCode"},
      {"malformed boolean", envelope("<OrderDetail><OrderInfo><CVSupportOption>yes</CVSupportOption></OrderInfo></OrderDetail>"),
       "CVSupportOption"},
      {"status with blanks", envelope("<OrderDetail><VeltoOVSANInfo><VeltoOVSANDetail><VeltoOVSANStatus> 1</VeltoOVSANStatus>"
                                      "</VeltoOVSANDetail></VeltoOVSANInfo></OrderDetail>"),
       "VeltoOVSANStatus"},
      {"latin-1 declared", envelope("<OrderID>x</OrderID>", R"(<?xml version="1.0" encoding="ISO-8859-1"?>)"), "ISO-8859-1"},
      {"invalid UTF-8", envelope("<OrderID>caf\xe9</OrderID>"), "UTF-8"},
      {"no SOAP answer", "<!DOCTYPE html>\n<html><head><title>500</title></head><body><h1>500</h1></body></html>", "no Body"},
      // A Body without a fault and without the operation's Response is no
      // answer either: read as empty, it would be an order without names.
      {"bare command", "<Envelope><Body><getByOrderIDResponse/></Body></Envelope>", "no Response"},
      {"command without Response", "<Envelope><Body><x><OrderDetail/></x></Body></Envelope>", "no Response"},
      {"empty Body", "<Envelope><Body/></Envelope>", "no Response"},
      {"fault without faultstring", "<Envelope><Body><Fault><faultcode>x</faultcode></Fault></Body></Envelope>", "no Response"},
      // A NUL, raw or as a character reference, would cut the text silently.
      {"reference to NUL", envelope("<OrderID>QRVO&#0;1</OrderID>"), "NUL at offset"},
      {"hex reference to NUL", envelope("<OrderID>QRVO&#x000;1</OrderID>"), "NUL"},
      {"NUL in an attribute", envelope("<OrderID a='&#00;'>1</OrderID>"), "NUL"},
      {"NUL byte", envelope("<OrderID>QRVO" + std::string(1, '\0') + "1</OrderID>"), "NUL byte"},
      {"entity declared", envelope("<OrderID>&e;</OrderID>", R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "QRVO9">]>)"),
       "document type declaration"},
      {"external entity", envelope("<OrderID>&e;</OrderID>", R"(<!DOCTYPE x [<!ENTITY e SYSTEM "file:///etc/hostname">]>)"),
       "document type declaration"},
  };
  for (const auto& c : cases) {
    auto decoded = soap::Decode(c.body);
    // The error exists only when decoding failed, so the test stops here before the next line
    // would read it.
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << c.name << ": " << decoded.error();
  }
  // The encoding name is compared without regard to case.
  EXPECT_TRUE(soap::Decode(envelope("<OrderID>x</OrderID>", R"(<?xml version="1.0" encoding="utf-8"?>)")));
  EXPECT_TRUE(soap::Decode(envelope("<OrderID>x</OrderID>", "")));
}

TEST(SoapDecode, WhatStaysAnAnswer) {
  // A fault alone; an empty Response; references that are not to NUL, and
  // "&#0;" where it is no reference (CDATA, comments).
  auto fault = soap::Decode("<Envelope><Body><Fault><faultstring>Offline</faultstring></Fault></Body></Envelope>");
  ASSERT_TRUE(fault) << fault.error();
  EXPECT_EQ(fault->Body.Fault.Faultstring, "Offline");
  EXPECT_TRUE(soap::Decode("<Envelope><Body><getByOrderIDResponse><Response/></getByOrderIDResponse></Body></Envelope>"));
  // The comment contributes nothing. The three references give a line break, 0 and 0, and the
  // CDATA section gives its four characters literally, which makes a line break followed by
  // 00&#0;.
  auto text = soap::Decode(envelope("<!-- &#0; --><OrderID>&#10;&#x30;&#48;<![CDATA[&#0;]]></OrderID>"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->Body.Command.Response.OrderID, "\n00&#0;");
}

// Midnight UTC on 1 January of the year 1 means "no date". The instant decides, not the spelling:
// 01:00 at +01:00 is the same moment. Both it and the time half a second later lie below the
// clock's range, so they have to be told apart before conversion.
TEST(SoapDecode, TheZeroTimeIsUnset) {
  auto decoded = soap::Decode(envelope(
      "<QueryResponseHeader><Timestamp>0001-01-01T00:00:00Z</Timestamp></QueryResponseHeader>"
      "<OrderDetail><CertificateInfo><StartDate>0001-01-01T01:00:00+01:00</StartDate>"
      "<EndDate>0001-01-01T00:00:00.5Z</EndDate></CertificateInfo></OrderDetail>"));
  ASSERT_TRUE(decoded) << decoded.error();
  const auto& r = decoded->Body.Command.Response;
  EXPECT_FALSE(r.QueryResponseHeader.Timestamp);
  EXPECT_FALSE(r.OrderDetail.CertificateInfo.StartDate);  // the same instant in another zone
  EXPECT_TRUE(r.OrderDetail.CertificateInfo.EndDate);     // half a second later is a time
}

// With an operation named, the command must be that name followed by Response, and the parts that
// operation answers with must be present. A shortened or mixed-up answer would otherwise read as
// an order with empty fields.
TEST(SoapDecode, OnlyWholeAnswersOfTheOperation) {
  const std::string header = "<QueryResponseHeader><SuccessCode>0</SuccessCode></QueryResponseHeader>";
  const std::string whole = envelope(header + "<OrderDetail/>");
  // It has no OrderDetail, yet it has to decode for getByOrderID: an answer that reports errors is
  // passed on so that the caller sees the codes.
  const std::string errors =
      "<QueryResponseHeader><Errors><Error><ErrorCode>-4001</ErrorCode></Error></Errors></QueryResponseHeader>";
  // Both parts are empty elements, which is enough: their presence is checked, not their content.
  const std::string san =
      "<Envelope><Body><orderSANResponse><Response><OrderResponseHeader/><VeltoOVSANInfo/></Response>"
      "</orderSANResponse></Body></Envelope>";
  const std::string predefined = envelope(header + "<OrderDetail><OrderInfo><DomainName>&lt;&gt;&amp;&quot;&apos;"
                                                   "&#65;&#x42;</DomainName></OrderInfo></OrderDetail>");
  struct Case {
    const char* name;
    std::string body;
    const char* operation;
    const char* error;  // nullptr: decodes
  };
  // The 17 removed characters are exactly the element <VeltoOVSANInfo/>; the row edits a copy,
  // since san serves other rows as well. References are checked in text and in attributes, and an
  // undefined entity is an error instead of vanishing from the value. A repeated certificate is
  // refused within one ServerCertificate as well as across two of them.
  const std::vector<Case> cases = {
      {"whole query answer", whole, "getByOrderID", nullptr},
      {"header only", envelope(header), "getByOrderID", "no OrderDetail element in the getByOrderIDResponse"},
      {"order detail without header", envelope("<OrderDetail/>"), "getByOrderID", "no QueryResponseHeader"},
      {"another operation's answer", san, "getByOrderID", "the answer is orderSANResponse, not getByOrderIDResponse"},
      {"its own operation", san, "orderSAN", nullptr},
      {"change answer without its meta tag part", std::string(san).replace(san.find("<VeltoOVSANInfo/>"), 17, ""),
       "orderSAN", "no VeltoOVSANInfo"},
      // Errors and faults need not carry the parts: they are reported as such.
      {"header with errors only", envelope(errors), "getByOrderID", nullptr},
      {"fault", "<Envelope><Body><Fault><faultstring>x</faultstring></Fault></Body></Envelope>", "issueOrder", nullptr},
      {"undeclared entity", envelope(header + "<OrderDetail><OrderInfo><DomainName>a&period;test</DomainName>"
                                              "</OrderInfo></OrderDetail>"),
       "getByOrderID", "a reference to the undefined entity \"period\" at offset"},
      {"undeclared entity in an attribute", envelope(header + "<OrderDetail a='&nbsp;'/>"), "",
       "undefined entity \"nbsp\""},
      {"bare ampersand", envelope("<OrderID>a & b</OrderID><OrderID>&amp;</OrderID>"), "",
       "an ampersand that starts no reference"},
      {"ampersand at the end", envelope("<OrderID>a</OrderID>") + "&", "", "an ampersand that starts no reference"},
      {"malformed character reference", envelope("<OrderID>&#x4g;</OrderID>"), "", "malformed character reference"},
      {"predefined entities and references", predefined, "getByOrderID", nullptr},
      {"two certificates", envelope(header + "<OrderDetail><Fulfillment><ServerCertificate><X509Cert>a</X509Cert>"
                                             "<X509Cert>b</X509Cert></ServerCertificate></Fulfillment></OrderDetail>"),
       "getByOrderID", "element X509Cert: more than one in the answer"},
      {"two certificates in two elements",
       envelope(header + "<OrderDetail><Fulfillment><ServerCertificate><X509Cert>a</X509Cert></ServerCertificate>"
                         "<ServerCertificate><X509Cert>b</X509Cert></ServerCertificate></Fulfillment></OrderDetail>"),
       "", "X509Cert: more than one"},
  };
  for (const auto& c : cases) {
    auto decoded = soap::Decode(c.body, c.operation);
    if (!c.error) {
      // The streamed text is evaluated only when the check fails, so error() is not read on an
      // answer that decoded.
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << c.name << ": " << decoded.error();
  }
  auto names = soap::Decode(predefined, "getByOrderID");
  ASSERT_TRUE(names);
  // The five predefined entities give <>&"' and the references 65 and hexadecimal 42 give A and B.
  EXPECT_EQ(names->Body.Command.Response.OrderDetail.OrderInfo.DomainName, "<>&\"'AB");
}

// A repeated single element is refused because picking either one would be a guess, and anything
// but white space after the root means that the text is not one document.
TEST(SoapDecode, OneWholeDocumentWithItsPrefixesBound) {
  const std::string header = "<QueryResponseHeader><SuccessCode>0</SuccessCode></QueryResponseHeader>";
  const std::string detail = "<OrderDetail><OrderInfo><OrderID>QRVO0000000001</OrderID></OrderInfo></OrderDetail>";
  const std::string whole = envelope(header + detail);
  const std::string response = "<Response>" + header + detail + "</Response>";
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: decodes
  };
  // A replace of length 0 inserts, so those rows put a second Response or a second command in
  // front of the first. The row with junk before the root drops the XML declaration, which is
  // allowed only at the very start and would be an error of its own. The xml prefix needs no
  // declaration by the namespace standard, while a prefix declared on one element does not reach
  // its sibling.
  const std::vector<Case> cases = {
      {"whole", whole, nullptr},
      {"white space after the root", whole + "\n \n", nullptr},
      {"prefix bound on the element itself", "<e:Envelope xmlns:e='urn:x'><e:Body>" + std::string("<getByOrderIDResponse>") +
                                                 response + "</getByOrderIDResponse></e:Body></e:Envelope>",
       nullptr},
      {"xml prefix", envelope(header + "<OrderDetail xml:lang='en'/>"), nullptr},
      {"two OrderDetail", envelope(header + detail + detail), "element OrderDetail: more than one in the answer"},
      {"two Response", std::string(whole).replace(whole.find("<Response>"), 0, response),
       "element Response: more than one in the answer"},
      {"two Response in two commands",
       std::string(whole).replace(whole.find("<zep:getByOrderIDResponse>"), 0,
                                  "<zep:getByOrderIDResponse>" + response + "</zep:getByOrderIDResponse>"),
       "element Response: more than one"},
      {"two OrderID in OrderInfo",
       envelope(header + "<OrderDetail><OrderInfo><OrderID>QRVO0000000002</OrderID><OrderID>QRVO0000000001</OrderID>"
                         "</OrderInfo></OrderDetail>"),
       "element OrderID: more than one"},
      {"a second root element", whole + "<Envelope/>", "the answer holds a second root element Envelope"},
      {"text after the root", whole + "trailing", "the answer holds text outside the root element"},
      {"one character after the root", whole + "x", "the answer holds text outside the root element"},
      {"text before the root", "junk" + whole.substr(whole.find("<soapenv:")), "text outside the root element"},
      {"CDATA after the root", whole + "<![CDATA[x]]>", "CDATA section outside the root element"},
      {"unbound element prefix", "<soap:Envelope><soap:Body><c>" + response + "</c></soap:Body></soap:Envelope>",
       "the namespace prefix of the element soap:Envelope is not declared"},
      {"prefix bound on a sibling only", "<Envelope><Body><c>" + std::string("<x:a xmlns:x='urn:x'/><x:b/>") +
                                             response + "</c></Body></Envelope>",
       "element x:b is not declared"},
      {"unbound attribute prefix", envelope(header + "<OrderDetail a:b='1'/>"), "attribute a:b is not declared"},
  };
  for (const auto& c : cases) {
    auto decoded = soap::Decode(c.body, "getByOrderID");
    if (!c.error) {
      EXPECT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error();
      continue;
    }
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << c.name << ": " << decoded.error();
  }
}

// A query answer must name the order asked for, unless it reports errors. A change answer may
// leave the name out, but a name it does give has to match.
TEST(SoapDecode, TheAnswerIsAboutTheOrderAsked) {
  const auto query = [](const std::string& id) {
    return envelope("<QueryResponseHeader/><OrderDetail><OrderInfo>" + id + "</OrderInfo></OrderDetail>");
  };
  // Change answers carry the OrderID directly in the Response, not inside OrderDetail and
  // OrderInfo as query answers do, so both places have to be looked at.
  const auto change = [](const std::string& id) {
    return "<Envelope><Body><issueOrderResponse><Response><OrderResponseHeader/>" + id +
           "</Response></issueOrderResponse></Body></Envelope>";
  };
  const std::string errors =
      envelope("<QueryResponseHeader><Errors><Error><ErrorCode>-4001</ErrorCode></Error></Errors></QueryResponseHeader>");
  struct Case {
    const char* name;
    std::string body;
    const char* operation;
    const char* error;  // nullptr: about the order asked
  };
  const std::vector<Case> cases = {
      {"query answer for the order", query("<OrderID>QRVO0000000001</OrderID>"), "getByOrderID", nullptr},
      {"query answer for another order", query("<OrderID>QRVO0000000002</OrderID>"), "getByOrderID",
       "the answer is for order \"QRVO0000000002\", not QRVO0000000001"},
      {"query answer naming no order", query(""), "getByOrderID", "the answer names no order, QRVO0000000001 was asked"},
      {"errors name no order", errors, "getByOrderID", nullptr},
      {"change answer naming no order", change(""), "issueOrder", nullptr},
      {"change answer naming the order", change("<OrderID>QRVO0000000001</OrderID>"), "issueOrder", nullptr},
      {"change answer naming another order", change("<OrderID>QRVO0000000003</OrderID>"), "issueOrder",
       "the answer is for order \"QRVO0000000003\""},
  };
  for (const auto& c : cases) {
    // No operation is passed, so a failure in this loop's second step comes from the comparison of
    // ids and not from missing parts.
    auto decoded = soap::Decode(c.body);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    auto same = soap::CheckOrderId(*decoded, c.operation, "QRVO0000000001");
    if (!c.error) {
      EXPECT_TRUE(same.has_value()) << c.name << ": " << same.error();
      continue;
    }
    ASSERT_FALSE(same.has_value()) << c.name;
    EXPECT_NE(same.error().find(c.error), std::string::npos) << c.name << ": " << same.error();
  }
  // A new order's id is the service's to give.
  auto placed = soap::Decode(change("<OrderID>QRVO0000000009</OrderID>"));
  ASSERT_TRUE(placed);
  // There is no id to compare with when placing an order, so the one in the answer is accepted as
  // it is.
  EXPECT_TRUE(soap::CheckOrderId(*placed, "orderOV", ""));
}
