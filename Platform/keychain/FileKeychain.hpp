#pragma once

// The keychain of this host: where the Mac keeps keys and certificates in the user's keychain,
// this keeps them as files in the folder "keychain" of the application-support folder. The
// folder has mode 0700 and may not be a symbolic link; every file has mode 0600, is written
// atomically and read without following links.
//
//   key.<creation: Unix nanoseconds>.<16 random hex digits>.<label in hex>.der   PKCS#8 DER
//   certificate.<SHA-256 of the DER in hex>.der                                 X.509 DER
//
// A key's label and creation date live in its file name; a certificate's label is its subject
// common name, read from the certificate. A key file that cannot be read as a key is reported
// as an item whose reference is not a key, never skipped, so that the host does not quietly
// make a new identity. Details of failures go to the log (category "Keychain"); key material
// never does.
//
// Not thread-safe: the host uses it on the main thread.

#include "Platform/keychain/Keychain.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/FileError.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace orvane::platform {

class FileKeychain final : public Keychain {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // `clock` dates new keys (default: the system clock).
    explicit FileKeychain(ApplicationSupportFolder folder, Clock clock = {});

    KeyQueryResult findPrivateKeys(std::string_view label) override;
    CertificateQueryResult findCertificates(std::string_view label) override;
    KeyCreationResult createPermanentP256Key(std::string_view label) override;
    KeychainStatus addCertificate(const Certificate& certificate, std::string_view label) override;
    IdentityResult identityForCertificate(const Certificate& certificate) override;
    // For an unavailable keychain, why its folder could not be had: the refusal of a folder
    // refused when the host started, or what the last attempt met (a folder that another user
    // planted since): what the user must mend.
    std::optional<std::string> statusMessage(KeychainStatus status) const override;

    // The folder, made (mode 0700) when missing. Throws FileError when it cannot be had or
    // is not a plain folder.
    std::filesystem::path folder() const;

private:
    struct KeyFile {
        std::filesystem::path path;
        std::string label;
        std::chrono::system_clock::time_point created;
    };
    std::vector<KeyFile> keyFiles(const std::filesystem::path& folder) const;
    // The key files, or nothing (logged) when the keychain folder cannot be read.
    std::optional<std::vector<KeyFile>> readableKeyFiles() const;
    KeychainReference readKey(const std::filesystem::path& path) const;

    // The folder could not be had: why, for statusMessage.
    void folderUnavailable(const FileError& error) const;

    ApplicationSupportFolder support_;
    Clock clock_;
    mutable std::mutex problemLock_;
    mutable std::optional<std::string> folderProblem_;
};

} // namespace orvane::platform
