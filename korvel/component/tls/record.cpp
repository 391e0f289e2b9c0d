#include "korvel/common/base/format.h"
#include "korvel/component/tls/record.h"

#include "korvel/component/tls/wire.h"

namespace korvel::tls {

std::string HandshakeMessage(uint8_t type, std::string_view body) {
  std::string m;
  PutU8(m, type);
  PutVec(m, 3, body);
  return m;
}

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
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<char>(n[11 - i] ^ static_cast<char>(seq_ >> (8 * i)));
  ++seq_;
  return n;
}

std::string RecordCipher::Seal(uint8_t type, std::string_view plain) {
  std::string inner(plain);
  inner.push_back(static_cast<char>(type));
  std::string hdr;
  PutU8(hdr, kApplicationData);
  PutU16(hdr, 0x0303);
  PutU16(hdr, static_cast<unsigned>(inner.size() + AEAD::kTagLen));
  return hdr + aead_->Seal(nonce(), hdr, inner);
}

Result<RecordCipher::Opened> RecordCipher::Open(std::string_view record) {
  if (record.size() < kRecordHeader + AEAD::kTagLen + 1 || static_cast<uint8_t>(record[0]) != kApplicationData)
    return Fail(Error("tls: bad record MAC"));
  auto plain = aead_->Open(nonce(), record.substr(0, kRecordHeader), record.substr(kRecordHeader));
  if (!plain) return Fail(Error("tls: bad record MAC"));
  // The content type is the last non-zero byte; zeros after it are padding.
  size_t end = plain->find_last_not_of('\0');
  if (end == std::string::npos) return Fail(Error("tls: unexpected message: record without a content type"));
  Opened o{static_cast<uint8_t>((*plain)[end]), {}};
  plain->resize(end);
  if (plain->size() > kMaxPlaintext) return Fail(Error("tls: record overflow"));
  o.plain = std::move(*plain);
  return o;
}

void RecordWriter::Plain(uint8_t type, std::string_view body, uint16_t version) {
  size_t off = 0;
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
  if (len > kMaxPlaintext + 256) return Status::Oversized;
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
  if (len > (1u << 17)) return Status::TooLarge;
  if (buf_.size() < 4 + len) return Status::More;
  msg = buf_.substr(0, 4 + len);
  buf_.erase(0, 4 + len);
  return Status::Message;
}

}  // namespace korvel::tls
