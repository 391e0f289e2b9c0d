// The TLS 1.3 record layer both sides share: the record protection of one direction (key and IV from a traffic
// secret, per-record nonces from the sequence number, the inner content type and its padding), the writer of a
// side's records, and the splitting of what the peer sends into records and handshake messages.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/common/base/error.h"
#include "korvel/component/tls/core.h"
#include "korvel/component/tls/crypto.h"

namespace korvel::tls {

constexpr uint8_t kChangeCipherSpec = 20, kAlert = 21, kHandshake = 22, kApplicationData = 23;
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kRecordHeader = 5;

// Handshake message types.
constexpr uint8_t kClientHello = 1, kServerHello = 2, kNewSessionTicket = 4, kEncryptedExtensions = 8,
                  kCertificate = 11, kCertificateRequest = 13, kCertificateVerify = 15, kFinished = 20,
                  kEndOfEarlyData = 5, kKeyUpdate = 24, kCompressedCertificate = 25, kMessageHash = 254;

// Alert descriptions.
constexpr uint8_t kCloseNotify = 0, kUnexpectedMessage = 10, kBadRecordMAC = 20, kRecordOverflow = 22,
                  kHandshakeFailure = 40, kBadCertificate = 42, kCertificateExpired = 45, kIllegalParameter = 47,
                  kAccessDenied = 49, kDecodeError = 50, kDecryptError = 51, kProtocolVersion = 70, kInternalError = 80,
                  kMissingExtension = 109, kUnsupportedExtension = 110, kCertificateRequired = 116;


// The ServerHello random that makes it a HelloRetryRequest.
constexpr std::string_view kHelloRetryRandom{
    "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8"
    "\xA8\x33\x9C",
    32};

// A handshake message: type, 3-byte length, body.
std::string HandshakeMessage(uint8_t type, std::string_view body);

class RecordCipher {
 public:
  static Result<std::unique_ptr<RecordCipher>> New(uint16_t suite, std::string_view secret);
  // One whole record (header included) carrying plain (at most kMaxPlaintext bytes) as content type `type`.
  std::string Seal(uint8_t type, std::string_view plain);
  struct Opened {
    uint8_t type;
    std::string plain;
  };
  // record: a whole record, header included.
  Result<Opened> Open(std::string_view record);
  uint64_t Seq() const { return seq_; }
  // Takes back the sequence number of a record that failed to open and is skipped.
  void Rewind() { --seq_; }

 private:
  std::string nonce();
  std::unique_ptr<AEAD> aead_;
  std::string iv_;
  uint64_t seq_ = 0;
};

// What one side sends: records in plaintext until its write keys are set, sealed under them after, each body cut
// into records of at most kMaxPlaintext bytes (an empty body still makes one record).
struct RecordWriter {
  std::string out;                       // records to send
  std::unique_ptr<RecordCipher> cipher;  // the write keys, once set

  void Plain(uint8_t type, std::string_view body, uint16_t version = 0x0303);
  void Sealed(uint8_t type, std::string_view body);
  // Sealed once there are keys, plain before.
  void Send(uint8_t type, std::string_view body);
  // close_notify goes as a warning, every other description as fatal.
  void Alert(uint8_t description);
  void ChangeCipherSpec() { Plain(kChangeCipherSpec, std::string_view("\x01", 1)); }
};

// Whole records out of the peer's bytes, however they arrive.
class RecordSplitter {
 public:
  enum class Status { Record, More, Oversized, NotTLS };
  void Append(std::string_view bytes) { buf_.append(bytes); }
  // The next whole record (header included) and its type; More until it is all there. A header with a length beyond
  // what a protected record can take is Oversized, one without a TLS version NotTLS (checked in that order).
  Status Next(uint8_t& type, std::string& record);
  // The bytes not yet split into records, emptied by the call.
  std::string Take() { return std::exchange(buf_, {}); }

 private:
  std::string buf_;
};

// Whole handshake messages out of handshake record bodies, which may split or join them.
class HandshakeReassembler {
 public:
  enum class Status { Message, More, TooLarge };
  void Append(std::string_view body) { buf_.append(body); }
  // The next whole message (header included) and its type; More until it is all there.
  Status Next(uint8_t& type, std::string& msg);
  // Nothing of a further message is held.
  bool Empty() const { return buf_.empty(); }

 private:
  std::string buf_;
};

// The record layer over a handshake core (RFC 8446 5): splits the peer's bytes into records, opens them under
// the read keys of the level the core reads at, hands handshake bytes to the core and seals what it sends under
// the write keys of each level as its secrets arrive; application data, alerts and close_notify are its own.
class RecordLayer {
 public:
  // client: the first hello goes on a record that says TLS 1.0.
  RecordLayer(HandshakeCore& core, bool client) : core_(core), sentFirst_(!client) {}
  // Records the peer sent (any split). A returned error is final; an alert for it is queued.
  Error Feed(std::string_view bytes);
  // Records to send, emptied by the call.
  std::string TakeOutput();
  std::string TakeAppData() { return std::exchange(app_, {}); }
  // With hold on, once the handshake is done Feed opens no further record while application data waits to be
  // taken; Feed with no bytes goes on with the held records. A flow that takes the connection over below the
  // layer then finds the peer's later bytes unopened (TakeUnprocessed).
  void SetHold(bool on) { hold_ = on; }
  std::string TakeUnprocessed() { return in_.Take(); }
  bool PeerClosed() const { return peerClosed_; }
  // Application data: under the Application keys once the core is done, under the 0-RTT keys before that when the
  // core allows it.
  Error Write(std::string_view data);
  void CloseNotify();
  // A failure the core reported (its alert is queued) becomes this layer's too.
  Error Fail(Error e);
  Error Failure() const { return failure_; }
  // The state a TLS 1.2 client takes over once the core has handed over.
  struct Parts {
    RecordSplitter& in;
    RecordWriter& w;
    std::string& app;
    bool& peerClosed;
  };
  Parts Handover() { return {in_, w_, app_, peerClosed_}; }

 private:
  Error apply();
  Error onRecord(uint8_t type, const std::string& record);
  Error fail(uint8_t alert, Error e);
  void sealAlert(uint8_t description);
  RecordCipher* readCipher();

  HandshakeCore& core_;
  bool sentFirst_;
  RecordSplitter in_;
  RecordWriter w_;
  std::map<Level, std::unique_ptr<RecordCipher>> read_, write_;
  Level alertLevel_ = Level::Initial;
  std::string app_;
  bool peerClosed_ = false, sawHandshake_ = false, openedAfterEarly_ = false, hold_ = false;
  size_t earlyBytes_ = 0;  // 0-RTT bytes read (accepted) or skipped (refused)
  Error failure_;
};

}  // namespace korvel::tls
