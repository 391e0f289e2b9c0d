// Option records of the outbound kinds whose constructors are still to come. They are decoded already, so an
// entry with missing keys is told so before it is told that its kind cannot be built yet; each record moves
// beside its outbound when that lands.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "korvel/adapter/outbound/base.h"

namespace korvel::outbound {

// Entry fields of an HTTP proxy. Unlike the SOCKS5 record it has SNI and Headers, and it has no
// UDP switch.
struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  // The type is wider than a port number, so it does not itself keep the value within 0 to 65535.
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  // A map holds one value per header name, and names that differ only in case are separate keys.
  std::map<std::string, std::string> Headers;
  // Ties each member to its key in the entry, such as SkipCertVerify to "skip-cert-verify"; a new
  // member needs a line here as well. Keys tagged omitempty may be left out, and the member then
  // keeps its default. Basic is embedded with an empty tag, so it has no key of its own.
  KORVEL_FIELDS(HttpOption, KORVEL_EMBED(Basic, ""), KORVEL_FIELD(Name, R"(proxy:"name")"),
                KORVEL_FIELD(Server, R"(proxy:"server")"), KORVEL_FIELD(Port, R"(proxy:"port")"),
                KORVEL_FIELD(UserName, R"(proxy:"username,omitempty")"),
                KORVEL_FIELD(Password, R"(proxy:"password,omitempty")"),
                KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"), KORVEL_FIELD(SNI, R"(proxy:"sni,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
                KORVEL_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
                KORVEL_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"),
                KORVEL_FIELD(Headers, R"(proxy:"headers,omitempty")"));
};

// Entry fields of a SOCKS5 proxy, with the same three keys lacking omitempty: name, server and
// port.
struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  // Stays false unless the entry sets "udp".
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  KORVEL_FIELDS(Socks5Option, KORVEL_EMBED(Basic, ""), KORVEL_FIELD(Name, R"(proxy:"name")"),
                KORVEL_FIELD(Server, R"(proxy:"server")"), KORVEL_FIELD(Port, R"(proxy:"port")"),
                KORVEL_FIELD(UserName, R"(proxy:"username,omitempty")"),
                KORVEL_FIELD(Password, R"(proxy:"password,omitempty")"),
                KORVEL_FIELD(TLS, R"(proxy:"tls,omitempty")"), KORVEL_FIELD(UDP, R"(proxy:"udp,omitempty")"),
                KORVEL_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
                KORVEL_FIELD(Fingerprint, R"(proxy:"fingerprint,omitempty")"),
                KORVEL_FIELD(Certificate, R"(proxy:"certificate,omitempty")"),
                KORVEL_FIELD(PrivateKey, R"(proxy:"private-key,omitempty")"));
};

}  // namespace korvel::outbound
