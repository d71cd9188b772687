// The response model of the order service: every record and field that the
// program reads from an answer. Field names double as the element names of
// the answers. A failed exchange yields a default-constructed SoapXml (the
// empty response): every text empty, number zero, list empty, time unset.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soap {

// A time stamp of an answer; unset when the element was absent (the zero time).
using Time = std::optional<std::chrono::system_clock::time_point>;

struct Error {
  int64_t ErrorCode = 0;
  std::string ErrorField;
  std::string ErrorMessage;
};

struct ResponseHeader {
  int64_t SuccessCode = 0;
  Time Timestamp;
  int64_t ReturnCount = 0;
  std::vector<Error> Errors;
};

struct OrderInfo {
  std::string OrderID;
  std::string ProductCode;
  std::string OrderKind;
  std::string BaseOption;
  int64_t Licenses = 0;
  bool ValidityPeriodCustomizeOption = false;
  bool InsuranceOption = false;
  bool CVSupportOption = false;
  bool RenewalExtentionOption = false;
  std::string DomainName;
  Time OrderDate;
  Time OrderCompleteDate;
  Time OrderDeactivatedDate;
  int64_t OrderStatus = 0;
  std::string Price;
  std::string Currency;
};

struct VeltoOVSANDetail {
  std::string VeltoOVSAN;
  int64_t VeltoOVSANStatus = 0;
  Time OrderDate;
  Time ApprovalDate;
  Time IssueDate;
  Time OrderCompleteDate;
};

struct VeltoOVSANInfo {
  std::vector<soap::VeltoOVSANDetail> VeltoOVSANDetail;
  std::string MetaTag;
};

struct CertificateInfo {
  int64_t CertificateStatus = 0;
  Time StartDate;
  Time EndDate;
  std::string SerialNumber;
};

struct CACertificate {
  std::string CACertType;
  std::string CACert;
};

struct CACertificates {
  std::vector<soap::CACertificate> CACertificate;
};

struct ServerCertificate {
  std::string X509Cert;
  std::string PKCS7Cert;
};

struct Fulfillment {
  soap::CACertificates CACertificates;
  soap::ServerCertificate ServerCertificate;
};

struct OrderDetail {
  soap::OrderInfo OrderInfo;
  soap::VeltoOVSANInfo VeltoOVSANInfo;
  soap::CertificateInfo CertificateInfo;
  soap::Fulfillment Fulfillment;
};

struct Response {
  ResponseHeader QueryResponseHeader;
  ResponseHeader OrderResponseHeader;
  std::string OrderID;
  soap::OrderDetail OrderDetail;
  soap::VeltoOVSANInfo VeltoOVSANInfo;
};

struct Command {
  soap::Response Response;
};

struct SoapFault {
  std::string Faultcode;
  std::string Faultstring;
};

struct Body {
  soap::Command Command;
  SoapFault Fault;
};

struct SoapXml {
  soap::Body Body;
};

}  // namespace soap
