// The `sudoku` entry: a Sudoku server on each of the entry's listen addresses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/listener/config/server_records.h"
#include "korvel/listener/entries/local.h"

namespace korvel::listener::sudoku {
// Declared only, which is enough for the shared_ptr members below and keeps the server's header
// out of this one.
class Listener;
}

namespace korvel::listener::entries {

// The `httpmask` block, whose values New lays over DisableHTTPMask, HTTPMaskMode and PathRoot of
// SudokuOption.
struct SudokuHTTPMaskOptions {
  bool Disable = false;
  std::string Mode;
  std::string PathRoot;

  using Self = SudokuHTTPMaskOptions;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Disable, "Disable", "disable"),
                           record::Field(&Self::Mode, "Mode", "mode"),
                           record::Field(&Self::PathRoot, "PathRoot", "path-root"));
  }
  KORVEL_RECORD_FIELDS(SudokuHTTPMaskOptions, "inbound")
};

// No key here may be marked required while the kind uses Typed with empty presets, as that first
// decode would fail. New checks Key instead.
struct SudokuOption : Option<SudokuOption> {
  BaseOption Base;
  std::string Key;
  std::string AEADMethod;
  // Optional, so that an omitted key can be told from an explicit 0; New passes it on without
  // comparing it with PaddingMax.
  std::optional<int64_t> PaddingMin;
  std::optional<int64_t> PaddingMax;
  std::string TableType;
  // Its key is `handshake-timeout`, without the unit that the member name carries.
  std::optional<int64_t> HandshakeTimeoutSecond;
  std::optional<bool> EnablePureDownlink;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  // Overruled by HTTPMaskOptions->Disable whenever that block is present, even if this is true and
  // the other false.
  bool DisableHTTPMask = false;
  std::string HTTPMaskMode;
  // New trims this and Fallback for the record; the text in config_ stays as decoded.
  std::string PathRoot;
  std::string Fallback;
  std::optional<SudokuHTTPMaskOptions> HTTPMaskOptions;
  entries::MuxOption MuxOption;

  using Self = SudokuOption;
  static constexpr auto Members() {
    return std::make_tuple(
        record::Embed(&Self::Base, "Base"), record::Field(&Self::Key, "Key", "key"),
        record::Field(&Self::AEADMethod, "AEADMethod", "aead-method"),
        record::Field(&Self::PaddingMin, "PaddingMin", "padding-min"),
        record::Field(&Self::PaddingMax, "PaddingMax", "padding-max"),
        record::Field(&Self::TableType, "TableType", "table-type"),
        record::Field(&Self::HandshakeTimeoutSecond, "HandshakeTimeoutSecond", "handshake-timeout"),
        record::Field(&Self::EnablePureDownlink, "EnablePureDownlink", "enable-pure-downlink"),
        record::Field(&Self::CustomTable, "CustomTable", "custom-table"),
        record::Field(&Self::CustomTables, "CustomTables", "custom-tables"),
        record::Field(&Self::DisableHTTPMask, "DisableHTTPMask", "disable-http-mask"),
        record::Field(&Self::HTTPMaskMode, "HTTPMaskMode", "http-mask-mode"),
        record::Field(&Self::PathRoot, "PathRoot", "path-root"),
        record::Field(&Self::Fallback, "Fallback", "fallback"),
        record::Field(&Self::HTTPMaskOptions, "HTTPMaskOptions", "httpmask"),
        record::Field(&Self::MuxOption, "MuxOption", "mux-option"));
  }
  KORVEL_RECORD_FIELDS(SudokuOption, "inbound")
};

// Unlike the kinds that hold one server for all their addresses, this one holds a list of
// listeners, so a failure can concern some of the addresses and not others.
class Sudoku final : public Entry {
 public:
  // Fails on an empty key or when the base options are refused.
  static Result<std::shared_ptr<Sudoku>> New(SudokuOption option);
  ~Sudoku() override;

  // The bound addresses of the listeners, joined with ",".
  std::string Address() const override;
  // Tries every listener and joins the errors. The list is not emptied.
  Error Close() override;
  constant::InboundConfigPtr Config() const override { return config_; }
  // One listener per listen address; the joined errors of those that failed (the others stay open).
  Error Listen(constant::TunnelPtr tunnel) override;

  const config::SudokuServer& Server() const { return serverConf_; }

 private:
  std::shared_ptr<SudokuOption> config_;
  // Grows as Listen opens addresses; while it is empty, Address returns an empty string.
  std::vector<std::shared_ptr<sudoku::Listener>> listeners_;
  // Its Listen holds the entry's whole address text; Listen() puts the single address into a copy,
  // so Server() keeps showing the unsplit text.
  config::SudokuServer serverConf_;
};

}  // namespace korvel::listener::entries
