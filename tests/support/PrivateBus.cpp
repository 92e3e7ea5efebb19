/*
 * Launches a D-Bus daemon from a configuration written into a temporary folder, reads its address
 * from the first line it prints, then launches a second process with the fake services on that
 * address. The constructor returns early on failure and leaves the address empty, which is what
 * isRunning() tests and why startFakeServices() checks it first. control() sends blocking calls
 * over a named Qt connection opened on first use. The destructor drops that connection before it
 * kills the processes, the services first.
 */
#include "tests/support/PrivateBus.hpp"

#include <QFile>
#include <atomic>

namespace orvane::testsupport {

namespace {

// Limits each single wait, so a start that waits for the process and then for its output can take
// twice as long.
constexpr int startLimitMs = 5000;
// Qt finds connections by name across the whole program, so each bus needs its own:
// test-control-1, then test-control-2.
std::atomic<int> controlCounter{0};

// Reads lines until one satisfies `done` or the process stops answering.
QByteArray readLineFrom(QProcess& process) {
    QByteArray buffer;
    while (!buffer.contains('\n')) {
        // The empty result leaves address_ empty or differs from "ready", so both callers see a
        // failed start.
        if (!process.waitForReadyRead(startLimitMs)) {
            return {};
        }
        buffer += process.readAllStandardOutput();
    }
    return buffer.left(buffer.indexOf('\n')).trimmed();
}

} // namespace

PrivateBus::PrivateBus() {
    if (!folder_.isValid()) {
        return;
    }
    const QString config = folder_.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    file.write(
        QStringLiteral(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
            .arg(folder_.path())
            .toUtf8());
    // Closing flushes the buffered text, so the daemon finds the whole configuration.
    file.close();
    daemon_.setProgram(QStringLiteral(ORVANE_DBUS_DAEMON));
    // Without --nofork the daemon would leave the process that daemon_ watches and kills.
    daemon_.setArguments({QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                          QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    daemon_.start();
    if (!daemon_.waitForStarted(startLimitMs)) {
        return;
    }
    address_ = readLineFrom(daemon_).toStdString();
}

PrivateBus::~PrivateBus() {
    if (!controlName_.isEmpty()) {
        QDBusConnection::disconnectFromBus(controlName_);
    }
    for (QProcess* process : {&fakes_, &daemon_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(startLimitMs);
        }
    }
}

bool PrivateBus::startFakeServices(const QStringList& options) {
    if (!isRunning()) {
        return false;
    }
    fakes_.setProgram(QStringLiteral(ORVANE_FAKE_DBUS_SERVICES));
    fakes_.setArguments(QStringList{QString::fromStdString(address_)} + options);
    // Errors go to the test's own output, while standard output stays readable for the "ready"
    // line.
    fakes_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    fakes_.start();
    if (!fakes_.waitForStarted(startLimitMs)) {
        return false;
    }
    return readLineFrom(fakes_) == "ready";
}

QDBusMessage PrivateBus::control(const QString& method, const QVariantList& arguments) {
    if (controlName_.isEmpty()) {
        controlName_ = QStringLiteral("test-control-%1").arg(++controlCounter);
        QDBusConnection::connectToBus(QString::fromStdString(address_), controlName_);
    }
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.orvane.TestServices"),
                                               QStringLiteral("/org/orvane/Test"),
                                               QStringLiteral("org.orvane.Test"), method);
    call.setArguments(arguments);
    return QDBusConnection(controlName_).call(call, QDBus::Block, startLimitMs);
}

} // namespace orvane::testsupport
