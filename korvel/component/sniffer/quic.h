// The QUIC sniffer's flow wrapper: it removes the Initial protection from the flow's first datagrams,
// reassembles the CRYPTO stream and reads the ClientHello's server name, forwarding every datagram unchanged.
// Visible to the tests, the fuzz targets and the benchmark, which feed it datagrams or plaintext directly.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>

#include "korvel/common/base/chan.h"
#include "korvel/common/pool/pool.h"
#include "korvel/common/utils/ranges.h"
#include "korvel/component/sniffer/sniffer.h"

namespace korvel::sniffer {

// The largest CRYPTO stream and the scratch room of one datagram.
inline constexpr size_t kQuicBuffer = 16384;

const Error& ErrNotQuic();         // "not QUIC"
const Error& ErrNotQuicInitial();  // "not QUIC initial packet"
const Error& ErrShortBuffer();     // "short buffer"

class quicPacketSender final : public constant::PacketSender {
 public:
  quicPacketSender(constant::PacketSenderPtr inner, ReplaceDomain replace, WaitFunc wait);
  ~quicPacketSender() override;

  // constant::PacketSender
  void AddMapping(const constant::MetadataPtr& original, const constant::MetadataPtr& rewritten) override {
    inner_->AddMapping(original, rewritten);
  }
  void Close() override;
  net::Task<Error> DoSniff(const constant::MetadataPtr& m) override;
  net::Task<void> Process(constant::PacketConnPtr pc, constant::WriteBackProxyPtr proxy) override {
    return inner_->Process(std::move(pc), std::move(proxy));
  }
  IP RestoreReadFrom(const IP& from) override { return inner_->RestoreReadFrom(from); }
  void Send(constant::PacketAdapterPtr packet) override;

  // One datagram; an error ends the inspection in Send.
  Error readQuicData(Bytes datagram);
  // The frames of one decrypted payload, then the assembly check.
  Error readFrames(Bytes plaintext);
  bool Closed() const;
  std::optional<std::string> Result() const;

 private:
  void insertCrypto(uint64_t offset, Bytes data);
  Error tryAssemble();
  void close();
  void closeLocked();

  mutable std::shared_mutex lock_;
  utils::IntRanges<uint64_t> ranges_;
  std::optional<pool::Block> buffer_;
  std::optional<std::string> result_;
  ReplaceDomain replaceDomain_;
  constant::PacketSenderPtr inner_;
  Chan<int> chClose_{1};
  bool closed_ = false;
  WaitFunc wait_;
};

}  // namespace korvel::sniffer
