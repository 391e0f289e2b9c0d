// Whole TLS records over a connection, and the data connections both sides return.
#pragma once

#include <optional>
#include <string>

#include "korvel/common/net/conn.h"
#include "korvel/transport/shadowtls/shadowtls.h"

namespace korvel::shadowtls {

constexpr char kHandshake = 0x16, kCCS = 0x14, kAlert = 0x15, kAppData = 0x17;
constexpr size_t kMaxPayload = 16384;

// One record, header included; exact reads, so nothing behind it is consumed.
net::Task<Result<std::string>> ReadRecord(net::Conn& c);
std::string Header(char type, size_t len);
net::Task<Error> WriteString(net::Conn& c, const std::string& s);

// Application-data records both ways; version 3 chains a 4-byte tag through each direction's HMAC.
class DataConn final : public net::Conn {
 public:
  struct Tags {
    wire::Hmac in, out;
    // Client: records tagged by this running state are the handshake server's residue, dropped until the first
    // record tagged by `in`.
    std::optional<wire::Hmac> residue;
  };
  DataConn(net::ConnPtr c, std::optional<Tags> tags, std::string prefix, std::string firstData);
  // Version 2 client: residue records are those the TLS session still opens.
  void SetSession(std::unique_ptr<tls::ClientSession> s) { session_ = std::move(s); }

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  net::ConnPtr c_;
  std::optional<Tags> tags_;
  std::string prefix_;  // written in front of the first payload (the version 2 client's 8-byte HMAC)
  std::string pending_;
  std::unique_ptr<tls::ClientSession> session_;
};

}  // namespace korvel::shadowtls
