/*
 * Runs a user's script over four sections of a configuration and merges what it returns.
 * runOverrideScript cuts the input down, appends a call of `main`, has evaluate run it and passes
 * the result to mergeScriptOutput. The calling thread blocks until the script ends or is
 * interrupted. Failures come back as text, and the caller's configuration is not modified.
 */
#include "app/profiles/override_script.h"

#include <QFile>
#include <QJSEngine>
#include <QJSValueIterator>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvolen::profiles {

namespace {

// Limits both directions: other sections are not shown to the script, and other keys it returns
// are ignored.
constexpr std::string_view kScriptKeys[] = {"proxies", "proxy-groups", "rule-providers", "rules"};

// Filled in by the worker and its watchdog, and read only after both have been joined.
struct Evaluation {
  bool error = false;
  bool interrupted = false;
  std::string text;
  json::value value;
  bool isMap = false;
  bool unchanged = false;
};

Evaluation evaluate(const QString& source, std::chrono::milliseconds timeLimit) {
  Evaluation out;
  std::thread worker([&] {
    QJSEngine engine;  // no extensions: only the ECMAScript built-ins
    // Taken before the script runs, so that a script cannot replace it.
    const QJSValue stringify = engine.globalObject().property("JSON").property("stringify");
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Sleeps until `done` or the time limit. On a timeout it interrupts the engine, which makes
    // the running script abort with an error.
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, timeLimit, [&] { return done; })) {
        out.interrupted = true;
        engine.setInterrupted(true);
      }
    });
    QJSValue result = engine.evaluate(source);
    QJSValue encoded;
    const bool isMap = !result.isError() && result.isObject() && !result.isArray() && !result.isCallable();
    // The engine writes the result out itself, in property order and under the time limit; a cyclic object fails
    // there as a script error.
    if (isMap) encoded = stringify.call({result});
    {
      // Set under the lock, so the change cannot fall between the watchdog's check and its wait
      // and go unnoticed.
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_one();
    // Must come before the engine, mutex and flag go out of scope, since the watchdog uses all
    // three.
    watchdog.join();
    if (result.isError()) {
      out.error = true;
      out.text = result.toString().toStdString();
    } else if (isMap && encoded.isError()) {
      out.error = true;
      out.text = encoded.toString().toStdString();
    } else {
      const auto text = result.toString();
      out.unchanged = result.isNull() || result.isUndefined() || text == "undefined" || text == "null";
      out.isMap = isMap;
      if (isMap) {
        boost::system::error_code ec;
        out.value = json::parse(encoded.toString().toStdString(), ec);
        // An object whose toJSON returns undefined encodes as "undefined", which is not JSON, so
        // it is refused as a non-map.
        if (ec) out.isMap = false;
      }
    }
  });
  worker.join();
  return out;
}

}  // namespace

std::string scriptFilePath(std::string_view scriptsDirPath, std::int64_t scriptId) {
  return std::string(scriptsDirPath) + "/" + std::to_string(scriptId) + ".js";
}

std::optional<std::string> readScriptText(std::string_view scriptsDirPath, std::int64_t scriptId) {
  QFile file(QString::fromStdString(scriptFilePath(scriptsDirPath, scriptId)));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return QString::fromUtf8(file.readAll()).toStdString();
}

// Absent keys stay absent instead of becoming null.
json::object pickScriptInput(const json::object& config) {
  json::object input;
  for (auto key : kScriptKeys)
    if (const auto* v = config.if_contains(key)) input[key] = *v;
  return input;
}

// A key the script leaves out keeps its configured value, so deleting a section has no effect. An
// empty "rules" array does clear the rules.
Result<json::object> mergeScriptOutput(const json::object& config, const json::object& output) {
  json::object merged = config;
  for (auto key : kScriptKeys) {
    const auto* out = output.if_contains(key);
    if (out == nullptr) continue;
    const auto* in = config.if_contains(key);
    // A value handed back as it came in is no change, whatever its shape (an identity script on "rules": null).
    if (in != nullptr && *in == *out) continue;
    const bool shapeOk = key == "rule-providers" ? out->is_object() : out->is_array();
    if (!shapeOk) return std::unexpected("Script output has invalid " + std::string(key));
    // With two proxies configured, a returned [] fails here; with none configured it is accepted.
    // The shape check above must run first, because get_array needs an array.
    if ((key == "proxies" || key == "proxy-groups") && in != nullptr && in->is_array() && !in->get_array().empty() &&
        out->get_array().empty())
      return std::unexpected("Script output cleared " + std::string(key));
    merged[key] = *out;
  }
  return merged;
}

Result<json::object> runOverrideScript(std::string_view scriptText, const json::object& config,
                                       std::chrono::milliseconds timeLimit) {
  const json::object input = pickScriptInput(config);
  // The value of the closing `main(...)` expression becomes the result of the evaluation. The line
  // break before it keeps a trailing `//` comment in the script from swallowing the call.
  const std::string source =
      "      " + std::string(scriptText) + "\n      main(" + json::serialize(input) + ")\n    ";
  auto result = evaluate(QString::fromStdString(source), timeLimit);
  // Tested before `error`, because an interrupted engine also reports an error, whose text would
  // hide the time limit.
  if (result.interrupted)
    return std::unexpected("Script did not finish within " + std::to_string(timeLimit.count()) + " ms");
  if (result.error) return std::unexpected(std::move(result.text));
  // Null or undefined means no change: merging the input back finds each section equal and returns
  // the configuration as it was.
  if (result.unchanged) return mergeScriptOutput(config, input);
  if (!result.isMap || !result.value.is_object()) return std::unexpected("Script output must be a config object");
  return mergeScriptOutput(config, result.value.get_object());
}

}  // namespace tarvolen::profiles
