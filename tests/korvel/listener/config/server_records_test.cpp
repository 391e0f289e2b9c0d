/*
 * Checks that the text form of the server option records can stand in for the settings: equal
 * records give equal text, and a changed member changes it. Records are filled by hand, turned
 * into text by String() and compared with each other, with the exact JSON or with a fragment of
 * it. The exact strings also fix the members' order and spelling, so adding, renaming or moving a
 * member means changing them too.
 */
#include "korvel/listener/config/server_records.h"

#include <gtest/gtest.h>

#include "korvel/listener/legacy/tuic.h"

namespace korvel::listener::config {
namespace {

TEST(ServerRecords, TextFormsCompareSettings) {
  ShadowsocksServer a;
  a.Enable = true;
  a.Listen = "127.0.0.1:8388";
  a.Password = "one";
  a.Cipher = "aes-128-gcm";
  // A copy taken before the change below, so the password is the only difference between the two
  // texts.
  auto b = a;
  EXPECT_EQ(a.String(), b.String());
  b.Password = "two";
  EXPECT_NE(a.String(), b.String());
  EXPECT_EQ(a.String(),
            R"({"Enable":true,"Listen":"127.0.0.1:8388","Password":"one","Cipher":"aes-128-gcm","Udp":false,)"
            R"("mux-option":{"brutal":{"enabled":false}},)"
            R"("shadow-tls":{"Enable":false,"Version":0,"Password":"","Users":null,"Handshake":{"Dest":"","Proxy":""},)"
            R"("HandshakeForServerName":null,"StrictMode":false,"WildcardSNI":""},)"
            R"("kcp-tun":{"enable":false,"key":"","crypt":"","mode":"",)"
            R"("conn":0,"autoexpire":0,"scavengettl":0,"mtu":0,"ratelimit":0,"sndwnd":0,"rcvwnd":0,"datashard":0,)"
            R"("parityshard":0,"dscp":0,"nocomp":false,"acknodelay":false,"nodelay":0,"interval":0,"resend":0,)"
            R"("nc":0,"sockbuf":0,"smuxver":0,"smuxbuf":0,"framesize":0,"streambuf":0,"keepalive":0},)"
            R"("simple-obfs":{"Enable":false,"Mode":""}})");
  // Present but empty lists and maps are [] and {}.
  a.ShadowTLS.Users.emplace();
  // Both members are optional: while unset, they were written as null in the exact text above.
  a.ShadowTLS.HandshakeForServerName.emplace();
  auto s = a.String();
  EXPECT_NE(s.find(R"("Users":[])"), std::string::npos) << s;
  EXPECT_NE(s.find(R"("HandshakeForServerName":{})"), std::string::npos) << s;

  // The users map's order of insertion does not show; empty omit members are left out.
  AnyTLSServer x, y;
  // Inserted as zed then amy here and the other way round in y; both texts list amy first.
  x.Users.emplace("zed", "1");
  x.Users.emplace("amy", "2");
  y.Users.emplace("amy", "2");
  y.Users.emplace("zed", "1");
  EXPECT_EQ(x.String(), y.String());
  EXPECT_EQ(x.String(), R"({"enable":false,"listen":"","users":{"amy":"2","zed":"1"},"certificate":"","private-key":""})");
  // With no users the whole "users" member goes, while the empty certificate and key stay as "".
  EXPECT_EQ(AnyTLSServer{}.String(), R"({"enable":false,"listen":"","certificate":"","private-key":""})");

  // Optional members: absent ones are left out when marked omit, present zeros are written.
  SudokuServer su;
  su.PaddingMin = 0;
  auto st = su.String();
  EXPECT_NE(st.find(R"("padding-min":0)"), std::string::npos) << st;
  // Never set, unlike the minimum, whose zero is a value and is written.
  EXPECT_EQ(st.find("padding-max"), std::string::npos) << st;
  // Nested records are always written, even when marked omit.
  Hysteria2Server h;
  EXPECT_NE(h.String().find(R"("realm-opts":{})"), std::string::npos) << h.String();

  TuicServer t;
  // One token is enough to make "token" appear; the users, left empty, are not written.
  t.Token = {"secret"};
  EXPECT_EQ(t.String(),
            R"({"enable":false,"listen":"","token":["secret"],"certificate":"","private-key":"","ech-key":"",)"
            R"("mux-option":{"brutal":{"enabled":false}}})");
}

}  // namespace
}  // namespace korvel::listener::config
