#pragma once

// How the e2e tests start a host program: with its home and its XDG data, config and runtime
// folders in the test's temporary home, so that it meets none of the user's stores nor another
// test's host, and its event lines and its log in files there that the test reads while it runs.
// Unless the test asks for a first start, the home holds a kept measurement of the encoders, as
// after a first start on a calm machine.

#include "tests/support/KeptEncoderFigures.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace orvane::testsupport {

// How long a host may take to start streaming: on a first start the stream host measures its
// encoders first, which under the sanitizers on a loaded machine takes tens of seconds.
constexpr int hostStartMillis = 180'000;

enum class EncoderFigures {
    // A kept measurement: served at once, nothing measured.
    kept,
    // None: the host measures its encoders, as at its first start.
    measured,
};

struct HostProgram {
    QProcess process;
    QString out; // standard output: the event lines
    QString log; // standard error
};

// `environment` adds to the system's (DISPLAY for an X server); `inChild` runs in the new
// process before the program is executed (async-signal-safe calls only). Null when the program
// did not start.
inline std::unique_ptr<HostProgram>
startHost(const QString& program, const QStringList& arguments, const QTemporaryDir& home,
          const std::vector<std::pair<QString, QString>>& environment = {},
          EncoderFigures figures = EncoderFigures::kept,
          const std::function<void()>& inChild = {}) {
    auto host = std::make_unique<HostProgram>();
    const QString data = home.filePath("data");
    if (figures == EncoderFigures::kept &&
        !QFileInfo::exists(QDir(data).filePath("Orvane/encoder-measurement.json"))) {
        keepEncoderFigures(data.toStdString());
    }
    host->out = home.filePath("host.out");
    host->log = home.filePath("host.log");
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert("XDG_DATA_HOME", data);
    variables.insert("XDG_CONFIG_HOME", home.filePath("config"));
    // The single-instance lock lives in the home, which every host of this user would share.
    variables.insert("HOME", home.path());
    QDir(home.path()).mkpath("run");
    QFile::setPermissions(home.filePath("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    variables.insert("XDG_RUNTIME_DIR", home.filePath("run"));
    for (const auto& [name, value] : environment) {
        variables.insert(name, value);
    }
    host->process.setProgram(program);
    host->process.setArguments(arguments);
    host->process.setProcessEnvironment(variables);
    host->process.setStandardOutputFile(host->out);
    host->process.setStandardErrorFile(host->log);
    if (inChild) {
        host->process.setChildProcessModifier(inChild);
    }
    host->process.start();
    if (!host->process.waitForStarted(5000)) {
        return nullptr;
    }
    return host;
}

} // namespace orvane::testsupport
