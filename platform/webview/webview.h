// The embedded web engine. prepareWebEngine() must run before the application object is made; startWebEngine()
// then gives the one persistent profile whose cookies, storage and cache live in the data folder, or why the
// engine cannot start (not prepared, its helper process missing).
#pragma once

#include <expected>

#include <QObject>
#include <QString>

namespace platform::webview {

void prepareWebEngine();
bool webEnginePrepared();

// The profile (a QML WebEngineProfile) parented to the application; it lives for the run.
std::expected<QObject*, QString> startWebEngine(const QString& dataFolder);

}  // namespace platform::webview
