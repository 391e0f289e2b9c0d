/*
 * Runs one Sudoku listener per listen address from a single option block. The registrar decodes
 * presets and entry through Typed, and New turns the options into serverConf_, letting the
 * `httpmask` block override the older top-level keys. Listen then copies serverConf_ for each
 * address and collects the opened listeners, over which Address and Close loop.
 */
#include "korvel/listener/entries/sudoku.h"

#include "korvel/common/base/format.h"
#include "korvel/listener/entries/registry.h"
#include "korvel/listener/entries/server_entry.h"
#include "korvel/listener/sudoku/sudoku.h"
#include "korvel/log/log.h"

namespace korvel::listener::entries {
namespace {

// Cuts blanks at both ends and keeps inner ones: " /a b\n" gives "/a b", and a string of blanks
// gives an empty one.
std::string sudokuTrim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

Result<std::shared_ptr<Sudoku>> Sudoku::New(SudokuOption option) {
  // Checked by hand because the option block does not mark `key` as required: Typed decodes the
  // empty presets first, and a required key would fail there.
  if (option.Key.empty()) return Fail("sudoku inbound requires key");
  auto s = std::make_shared<Sudoku>();
  s->config_ = std::make_shared<SudokuOption>(std::move(option));
  auto b = Base::New(s->config_->Base);
  if (!b) return Fail(b.error());
  s->base_ = std::move(*b);
  const auto& o = *s->config_;
  auto& c = s->serverConf_;
  c.Enable = true;
  c.Listen = s->base_.RawAddress();
  c.Key = o.Key;
  c.AEADMethod = o.AEADMethod;
  c.PaddingMin = o.PaddingMin;
  c.PaddingMax = o.PaddingMax;
  c.TableType = o.TableType;
  c.HandshakeTimeoutSecond = o.HandshakeTimeoutSecond;
  c.EnablePureDownlink = o.EnablePureDownlink;
  c.CustomTable = o.CustomTable;
  c.CustomTables = o.CustomTables;
  c.DisableHTTPMask = o.DisableHTTPMask;
  c.HTTPMaskMode = o.HTTPMaskMode;
  c.PathRoot = sudokuTrim(o.PathRoot);
  c.Fallback = sudokuTrim(o.Fallback);
  c.MuxOption = o.MuxOption;
  // When the block is present its Disable wins whatever its value, while Mode and PathRoot win
  // only if not empty. With `path-root: a` outside and a blank one inside, "a" stays.
  if (const auto& hm = o.HTTPMaskOptions) {
    c.DisableHTTPMask = hm->Disable;
    if (!hm->Mode.empty()) c.HTTPMaskMode = hm->Mode;
    if (auto root = sudokuTrim(hm->PathRoot); !root.empty()) c.PathRoot = root;
  }
  return s;
}

Sudoku::~Sudoku() = default;

std::string Sudoku::Address() const {
  std::string out;
  for (const auto& l : listeners_) {
    if (!out.empty()) out += ",";
    out += l->Address();
  }
  return out;
}

Error Sudoku::Close() {
  std::vector<Error> errs;
  for (const auto& l : listeners_) {
    // A failure is noted and the loop goes on, so the remaining listeners are closed too.
    if (auto e = l->Close()) errs.push_back(e);
  }
  return JoinErrors(std::move(errs));
}

Error Sudoku::Listen(constant::TunnelPtr tunnel) {
  if (serverConf_.Key.empty()) return Error("sudoku inbound requires key");
  std::vector<Error> errs;
  for (const auto& addr : SplitAddresses(base_.RawAddress())) {
    auto conf = serverConf_;
    conf.Listen = addr;
    // `tunnel` is copied, not moved, because the next address needs it as well.
    auto l = sudoku::New(conf, tunnel, base_.Additions());
    if (!l) {
      errs.push_back(l.error());
      continue;
    }
    listeners_.push_back(std::move(*l));
  }
  // Listeners opened before or after a failed address stay in listeners_, where Close reaches
  // them.
  if (!errs.empty()) return JoinErrors(std::move(errs));
  log::Infoln("Sudoku[%s] inbound listening at: %s", Name(), Address());
  return {};
}

namespace {
const Registrar<ListenerKind> kSudokuListener{
    {"sudoku"}, {Presets({}), &Typed<SudokuOption, &NewServerEntry<Sudoku, SudokuOption>>}};
}  // namespace

}  // namespace korvel::listener::entries
