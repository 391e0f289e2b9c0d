#include "app/profiles/override_script.h"

#include <QFile>
#include <QJSEngine>
#include <QJSValueIterator>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvolen::profiles {

namespace {

constexpr std::string_view kScriptKeys[] = {"proxies", "proxy-groups", "rule-providers", "rules"};

json::value toJsonValue(const QJSValue& v, int depth = 0) {
  if (depth > 256) return nullptr;
  if (v.isArray()) {
    json::array a;
    const auto length = v.property("length").toUInt();
    for (quint32 i = 0; i < length; ++i) a.push_back(toJsonValue(v.property(i), depth + 1));
    return a;
  }
  if (v.isBool()) return v.toBool();
  if (v.isNumber()) {
    const double d = v.toNumber();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.007199254740992e15)
      return static_cast<std::int64_t>(d);
    if (!std::isfinite(d)) return nullptr;  // as JSON.stringify writes it
    return d;
  }
  if (v.isString()) return json::string(v.toString().toStdString());
  if (v.isObject() && !v.isCallable()) {
    json::object o;
    QJSValueIterator it(v);  // property order, as the script built the object
    while (it.hasNext()) {
      it.next();
      const auto value = it.value();
      if (value.isUndefined() || value.isCallable()) continue;
      o[it.name().toStdString()] = toJsonValue(value, depth + 1);
    }
    return o;
  }
  return nullptr;
}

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
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, timeLimit, [&] { return done; })) {
        out.interrupted = true;
        engine.setInterrupted(true);
      }
    });
    const QJSValue result = engine.evaluate(source);
    {
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
    if (result.isError() || engine.hasError()) {
      out.error = true;
      out.text = result.toString().toStdString();
    } else {
      const auto text = result.toString();
      out.unchanged = result.isNull() || result.isUndefined() || text == "undefined" || text == "null";
      out.isMap = result.isObject() && !result.isArray() && !result.isCallable();
      if (out.isMap) out.value = toJsonValue(result);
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

json::object pickScriptInput(const json::object& config) {
  json::object input;
  for (auto key : kScriptKeys)
    if (const auto* v = config.if_contains(key)) input[key] = *v;
  return input;
}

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
  const std::string source =
      "      " + std::string(scriptText) + "\n      main(" + json::serialize(input) + ")\n    ";
  auto result = evaluate(QString::fromStdString(source), timeLimit);
  if (result.interrupted)
    return std::unexpected("Script did not finish within " + std::to_string(timeLimit.count()) + " ms");
  if (result.error) return std::unexpected(std::move(result.text));
  if (result.unchanged) return mergeScriptOutput(config, input);
  if (!result.isMap || !result.value.is_object()) return std::unexpected("Script output must be a config object");
  return mergeScriptOutput(config, result.value.get_object());
}

}  // namespace tarvolen::profiles
