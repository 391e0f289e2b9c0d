/*
 * Turns handshake messages and application data into TLS 1.3 records and back. Feed splits the
 * peer's bytes, opens a record under the read keys for the core's current level, then gathers
 * application data or hands handshake bytes to the core. What the core queues in return is carried
 * out in queue order by apply, which Feed, Write, TakeOutput and CloseNotify run before their own
 * work. Output gathers in the writer until TakeOutput, and the first failure sticks in failure_.
 */
#include "korvel/common/base/format.h"
#include "korvel/component/tls/record.h"

#include <algorithm>

#include "korvel/component/tls/common.h"
#include "korvel/component/tls/wire.h"

namespace korvel::tls {

std::string HandshakeMessage(uint8_t type, std::string_view body) {
  std::string m;
  PutU8(m, type);
  PutVec(m, 3, body);
  return m;
}

// Key and IV come from the same traffic secret under different labels, so a new secret means a new
// cipher whose sequence number starts at 0. The IV is 12 bytes because nonce() indexes its bytes
// up to 11.
Result<std::unique_ptr<RecordCipher>> RecordCipher::New(uint16_t suite, std::string_view secret) {
  const SuiteInfo* s = TLS13Suite(suite);
  if (!s) return Fail(Errorf("tls: unsupported cipher suite 0x%04x", suite));
  auto a = AEAD::New(suite, HKDFExpandLabel(s->hash, secret, "key", "", s->keyLen));
  if (!a) return Fail(a.error());
  auto c = std::make_unique<RecordCipher>();
  c->aead_ = std::move(*a);
  c->iv_ = HKDFExpandLabel(s->hash, secret, "iv", "", 12);
  return c;
}

std::string RecordCipher::nonce() {
  std::string n = iv_;
  // XORs the sequence number, big-endian, into the last 8 bytes of the IV; the first 4 stay as
  // they are. For seq_ 258 (0x0102), n[11] is XORed with 2 and n[10] with 1.
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<char>(n[11 - i] ^ static_cast<char>(seq_ >> (8 * i)));
  // Advancing here gives the next record a different nonce; reusing one under the same key would
  // break the AEAD.
  ++seq_;
  return n;
}

std::string RecordCipher::Seal(uint8_t type, std::string_view plain) {
  std::string inner(plain);
  // The real content type travels encrypted behind the data, while the outer header says
  // application data whatever the type is.
  inner.push_back(static_cast<char>(type));
  std::string hdr;
  PutU8(hdr, kApplicationData);
  PutU16(hdr, 0x0303);
  // The length covers the type byte and the tag, so 100 plain bytes give 101 + kTagLen. It has to
  // be final before sealing, because the header is authenticated as additional data.
  PutU16(hdr, static_cast<unsigned>(inner.size() + AEAD::kTagLen));
  return hdr + aead_->Seal(nonce(), hdr, inner);
}

Result<RecordCipher::Opened> RecordCipher::Open(std::string_view record) {
  // The smallest acceptable record holds the header, the tag and one encrypted byte for the
  // content type.
  if (record.size() < kRecordHeader + AEAD::kTagLen + 1 || static_cast<uint8_t>(record[0]) != kApplicationData)
    return Fail(Error("tls: bad record MAC"));
  auto plain = aead_->Open(nonce(), record.substr(0, kRecordHeader), record.substr(kRecordHeader));
  if (!plain) return Fail(Error("tls: bad record MAC"));
  // The content type is the last non-zero byte; zeros after it are padding.
  size_t end = plain->find_last_not_of('\0');
  if (end == std::string::npos) return Fail(Error("tls: unexpected message: record without a content type"));
  Opened o{static_cast<uint8_t>((*plain)[end]), {}};
  plain->resize(end);
  // The limit applies to the content alone, after the type byte and padding have been cut off.
  if (plain->size() > kMaxPlaintext) return Fail(Error("tls: record overflow"));
  o.plain = std::move(*plain);
  return o;
}

void RecordWriter::Plain(uint8_t type, std::string_view body, uint16_t version) {
  size_t off = 0;
  // The body is tested after the first pass, so an empty one still yields a record. 40000 bytes
  // become records of 16384, 16384 and 7232; exactly 16384 bytes make one record, with no empty
  // one after it.
  do {
    PutU8(out, type);
    PutU16(out, version);
    PutVec(out, 2, body.substr(off, kMaxPlaintext));
    off += kMaxPlaintext;
  } while (off < body.size());
}

void RecordWriter::Sealed(uint8_t type, std::string_view body) {
  size_t off = 0;
  do {
    out += cipher->Seal(type, body.substr(off, kMaxPlaintext));
    off += kMaxPlaintext;
  } while (off < body.size());
}

void RecordWriter::Send(uint8_t type, std::string_view body) {
  if (cipher) Sealed(type, body);
  else Plain(type, body);
}

void RecordWriter::Alert(uint8_t description) {
  std::string body;
  PutU8(body, description == kCloseNotify ? 1 : 2);
  PutU8(body, description);
  Send(kAlert, body);
}

RecordSplitter::Status RecordSplitter::Next(uint8_t& type, std::string& record) {
  if (buf_.size() < kRecordHeader) return Status::More;
  Reader r(buf_);
  uint16_t ver, len;
  r.U8(type), r.U16(ver), r.U16(len);
  // Judged from the header alone, so a peer announcing more than 16640 bytes is refused before its
  // body is buffered.
  if (len > kMaxPlaintext + 256) return Status::Oversized;
  // Looks at the major version byte alone, so both 0x0301 and 0x0303 pass.
  if ((ver >> 8) != 3) return Status::NotTLS;
  if (buf_.size() < kRecordHeader + len) return Status::More;
  record = buf_.substr(0, kRecordHeader + len);
  buf_.erase(0, kRecordHeader + len);
  return Status::Record;
}

HandshakeReassembler::Status HandshakeReassembler::Next(uint8_t& type, std::string& msg) {
  if (buf_.size() < 4) return Status::More;
  Reader r(buf_);
  uint32_t len;
  r.U8(type), r.U24(len);
  // Messages over 131072 bytes are refused as soon as their 4-byte header is in, which bounds what
  // buf_ collects for one message.
  if (len > (1u << 17)) return Status::TooLarge;
  if (buf_.size() < 4 + len) return Status::More;
  msg = buf_.substr(0, 4 + len);
  buf_.erase(0, 4 + len);
  return Status::Message;
}

// Queues the alert and records the error, once: a later call returns the first failure and adds no
// second alert.
Error RecordLayer::fail(uint8_t alert, Error e) {
  if (failure_) return failure_;
  sealAlert(alert);
  failure_ = e;
  return e;
}

// Records a failure without queuing an alert, for errors whose alert the core has already put in
// its outputs.
Error RecordLayer::Fail(Error e) {
  if (!failure_) failure_ = e;
  return failure_;
}

RecordCipher* RecordLayer::readCipher() {
  // Null means no read secret has arrived for this level, which onRecord takes to mean that
  // records are still plaintext.
  auto it = read_.find(core_.ReadLevel());
  return it == read_.end() ? nullptr : it->second.get();
}

Error RecordLayer::apply() {
  // Order matters: a secret has to come before the messages sealed under it, and a message queued
  // before a key change goes out under the old keys.
  for (auto& o : core_.TakeOutputs()) {
    switch (o.kind) {
      case CoreOutput::Kind::Handshake:
        if (o.level == Level::Initial) {
          // The first hello says TLS 1.0 on the record, as browsers do, for old servers.
          w_.Plain(kHandshake, o.data, sentFirst_ ? 0x0303 : 0x0301);
          sentFirst_ = true;
        } else {
          auto it = write_.find(o.level);
          if (it == write_.end()) return fail(kInternalError, Error("tls: no keys for a handshake message"));
          // The level's cipher is lent to the writer and put back afterwards, so its sequence
          // number carries on and w_.cipher is null between calls.
          w_.cipher = std::move(it->second);
          w_.Sealed(kHandshake, o.data);
          it->second = std::move(w_.cipher);
        }
        break;
      case CoreOutput::Kind::Secret: {
        auto c = RecordCipher::New(o.secret.suite, o.secret.secret);
        if (!c) return fail(kInternalError, c.error());
        // A second secret for the same level replaces the cipher, which restarts the sequence
        // number at 0; this is how key updates take effect.
        if (o.secret.direction == Direction::Read) {
          read_[o.secret.level] = std::move(*c);
        } else {
          // Alerts go under the newest write keys.
          if (o.secret.level != Level::Early) alertLevel_ = o.secret.level;
          write_[o.secret.level] = std::move(*c);
        }
        break;
      }
      case CoreOutput::Kind::Alert:
        sealAlert(o.alert);
        break;
      case CoreOutput::Kind::ChangeCipherSpec:
        w_.ChangeCipherSpec();
        break;
    }
  }
  return {};
}

void RecordLayer::sealAlert(uint8_t description) {
  auto it = write_.find(alertLevel_);
  // Without keys at alertLevel_ the writer holds no cipher, so Send falls back to a plaintext
  // alert.
  if (it == write_.end()) {
    w_.Alert(description);
    return;
  }
  w_.cipher = std::move(it->second);
  w_.Alert(description);
  it->second = std::move(w_.cipher);
}

Error RecordLayer::Feed(std::string_view bytes) {
  if (failure_) return failure_;
  // Installs keys and sends messages the core queued before this call, so that the first record is
  // read with the right cipher.
  if (auto e = apply()) return e;
  in_.Append(bytes);
  for (;;) {
    uint8_t type;
    std::string record;
    auto s = in_.Next(type, record);
    if (s == RecordSplitter::Status::More) break;
    if (s == RecordSplitter::Status::Oversized) return fail(kRecordOverflow, Error("tls: oversized record received"));
    if (s == RecordSplitter::Status::NotTLS)
      return fail(kDecodeError, Error("tls: first record does not look like a TLS handshake"));
    Error e = onRecord(type, record);
    // Runs after each record, even a failed one: new read keys must be in place before the next
    // record is opened, and an alert the core queued must reach the output. The record's own error
    // takes precedence.
    if (auto a = apply(); a && !e) e = a;
    if (e) return Fail(e);
    if (core_.HandedOver()) break;  // the rest is the TLS 1.2 client's
    if (hold_ && core_.Done() && !app_.empty()) break;  // later records wait until this data is read
  }
  return {};
}

Error RecordLayer::onRecord(uint8_t type, const std::string& record) {
  std::string_view body = std::string_view(record).substr(kRecordHeader);
  if (type == kChangeCipherSpec) {
    // Only tolerated during the handshake, once the peer has begun it, and only as the single byte 1.
    if (core_.Done() || !sawHandshake_ || body != std::string_view("\x01", 1))
      return fail(kUnexpectedMessage, Error("tls: unexpected change_cipher_spec"));
    return {};
  }
  std::string plain;
  RecordCipher* rc = readCipher();
  // Refused 0-RTT records are skipped, up to the early data limit, until the keys they cannot open change.
  auto skipEarly = [&] {
    // Skipping ends for good once a record opens at a level other than Early. With a core limit of
    // 0 the allowance is 16384 + 256 = 16640 bytes, summed over the skipped record bodies.
    if (!core_.SkipsEarlyData() || openedAfterEarly_ || type != kApplicationData) return false;
    earlyBytes_ += record.size() - kRecordHeader;
    return earlyBytes_ <= std::max<size_t>(core_.MaxEarlyData(), kMaxPlaintext) + 256;
  };
  if (rc) {
    if (type != kApplicationData) return fail(kUnexpectedMessage, Error("tls: unexpected plaintext record"));
    auto o = rc->Open(record);
    if (!o) {
      if (skipEarly()) {
        // The failed attempt advanced the sequence number; the skipped record never counted.
        rc->Rewind();
        return {};
      }
      return fail(kBadRecordMAC, o.error());
    }
    openedAfterEarly_ = core_.ReadLevel() != Level::Early;
    type = o->type;
    plain = std::move(o->plain);
  } else {
    if (type == kApplicationData) {
      if (skipEarly()) return {};
      return fail(kUnexpectedMessage, Error("tls: unexpected application data"));
    }
    plain.assign(body);
  }
  if (type == kAlert) {
    // An alert is a level byte and a description; the level is ignored, so anything but
    // close_notify ends the connection.
    if (plain.size() != 2) return fail(kDecodeError, Error("tls: malformed alert"));
    uint8_t desc = static_cast<uint8_t>(plain[1]);
    if (desc == kCloseNotify) {
      peerClosed_ = true;
      return {};
    }
    // Set directly rather than through fail(), so the peer's alert is not answered with another.
    failure_ = Errorf("tls: remote error: tls: %s", AlertText(desc));
    return failure_;
  }
  if (type == kApplicationData) {
    Level l = core_.ReadLevel();
    // Accepted 0-RTT data is counted by its decrypted size. Outside the Early level, application
    // data needs both the Application level and a cipher.
    if (l == Level::Early && rc) {
      earlyBytes_ += plain.size();
      if (earlyBytes_ > core_.MaxEarlyData()) return fail(kUnexpectedMessage, Error("tls: too much early data"));
    } else if (!(l == Level::Application && rc)) {
      return fail(kUnexpectedMessage, Error("tls: application data before the handshake"));
    }
    app_ += plain;
    return {};
  }
  if (type != kHandshake) return fail(kUnexpectedMessage, Error("tls: unexpected record type"));
  if (plain.empty()) return fail(kUnexpectedMessage, Error("tls: empty handshake record"));
  sawHandshake_ = true;
  return core_.Provide(core_.ReadLevel(), plain);
}

std::string RecordLayer::TakeOutput() {
  // A failure here is recorded but does not hold back the output, so an alert queued for it still
  // reaches the peer.
  if (auto e = apply()) Fail(e);
  return std::exchange(w_.out, {});
}

Error RecordLayer::Write(std::string_view data) {
  if (failure_) return failure_;
  if (auto e = apply()) return Fail(e);
  Level l;
  if (core_.Done()) l = Level::Application;
  else if (core_.CanWriteEarly()) l = Level::Early;
  else return Error("tls: handshake not done");
  auto it = write_.find(l);
  if (it == write_.end()) return Error("tls: handshake not done");
  // Sealed would turn an empty body into a record, so an empty write stops here.
  if (data.empty()) return {};
  w_.cipher = std::move(it->second);
  w_.Sealed(kApplicationData, data);
  it->second = std::move(w_.cipher);
  return {};
}

void RecordLayer::CloseNotify() {
  if (failure_) return;
  apply();
  // A client that has sent nothing and has no write keys leaves without an alert, as the peer has
  // seen no connection yet.
  if (!sentFirst_ && write_.empty()) return;
  sealAlert(kCloseNotify);
}

}  // namespace korvel::tls
