#pragma once

// A private D-Bus daemon for one test, with no service activation, and the fake desktop
// services (FakeDbusServices.cpp) on it. The machine's own buses are never used.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>
#include <string>

namespace orvane::testsupport {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !address_.empty(); }
    const std::string& address() const { return address_; }

    // Starts the fake services with `options`; true once they own their names.
    bool startFakeServices(const QStringList& options = {});
    // Calls a method of the fakes' control interface, blocking (they run in another process).
    QDBusMessage control(const QString& method, const QVariantList& arguments = {});

private:
    QTemporaryDir folder_;
    QProcess daemon_;
    QProcess fakes_;
    std::string address_;
    QString controlName_;
};

} // namespace orvane::testsupport
