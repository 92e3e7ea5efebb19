/*
 * Keeps keys and certificates as DER files and answers queries from the folder itself: each search
 * lists it anew, so nothing but the last folder problem is remembered between calls. Keys are
 * chosen by the label in their file name and only then decoded, while certificates must be read
 * and parsed before their common name can be compared. A query that cannot use the folder records
 * the reason through folderUnavailable, and statusMessage hands it out afterwards. The two storing
 * methods report folder failures in their own results and leave that record alone.
 */
#include "Platform/keychain/FileKeychain.hpp"

#include "Platform/keychain/CryptoError.hpp"
#include "Platform/keychain/SecureRandom.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/Log.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

namespace orvane::platform {

namespace {

const Logger log{"Keychain"};

// These pieces both build the names and recognise them later, so files stored under other pieces
// are no longer found once one of them changes.
constexpr std::string_view keyPrefix = "key.";
constexpr std::string_view certificatePrefix = "certificate.";
constexpr std::string_view fileSuffix = ".der";
// Keeps a key's file name (with its hex label) well inside the 255 bytes a name may have.
constexpr std::size_t maxLabelBytes = 100;
// The limit handed to readFile for keys and certificates alike, 65536 bytes.
constexpr std::size_t maxItemBytes = 64 * 1024;

// Two lower-case digits per byte, high half first: 0x4F gives "4f". Empty input gives an empty
// string.
std::string hex(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string hex(std::string_view text) {
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The reverse of hex for labels: "6162" gives "ab" and empty text gives an empty label. An odd
// length or a pair that is not hexadecimal gives nullopt, which makes keyFiles pass over the file.
std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        // Both tests are needed: for "4g" from_chars succeeds on the "4" alone, and only the end
        // pointer shows that the pair was not used up.
        if (error != std::errc() || end != text.data() + i + 2) {
            return std::nullopt;
        }
        out += static_cast<char>(value);
    }
    return out;
}

// SHA-256 yields 32 bytes, so the result has 64 digits and a certificate's file name has 12 + 64 +
// 4 = 80 characters.
std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw CryptoError::fromLibrary(CryptoError::Case::certificateCreationFailed,
                                       "cannot hash the certificate");
    }
    return hex(std::span<const std::uint8_t>(digest, length));
}

// Looks at the entry itself, not at a link's target, so a dangling link counts as existing. So
// does a path whose status cannot be had, because only not_found answers false.
bool itemExists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
}

// The plain files of the folder whose names start with `prefix`, in name order.
std::vector<std::filesystem::path> listFiles(const std::filesystem::path& folder,
                                             std::string_view prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        throw FileError(FileError::Case::systemError,
                        "cannot list " + folder.string() + ": " + error.message());
    }
    for (const auto& entry : it) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(fileSuffix)) {
            out.push_back(entry.path());
        }
    }
    // Directory order is unspecified. Sorting puts keys in order of creation as long as their time
    // stamps have equally many digits, since names compare as text.
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// An empty clock function converts to false and is replaced by the system clock, so clock_ can be
// called without a test.
FileKeychain::FileKeychain(ApplicationSupportFolder folder, Clock clock)
    : support_(std::move(folder))
    , clock_(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }) {}

// Runs before each listing or write, so a folder deleted or loosened while the host runs is made
// or restricted again at the next use.
std::filesystem::path FileKeychain::folder() const {
    auto path = support_.path() / "keychain";
    makeFolders(path, 0700);
    // lstat does not follow a link in the last component, so a link to a folder fails the S_ISDIR
    // test below; stat would let it pass.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        throw FileError::fromErrno("cannot inspect " + path.string(), errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw FileError(FileError::Case::notAFolder,
                        "cannot use " + path.string() + ": it is not a plain folder");
    }
    // The mask includes the set-id and sticky bits, so 0755 and 02700 both lead to chmod, while
    // exactly 0700 skips it.
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
        throw FileError::fromErrno("cannot restrict " + path.string(), errno);
    }
    return path;
}

// The more specific reason wins: first the refusal of the support folder, then the last recorded
// folder problem, then the general text. Other statuses go straight to the general text.
std::optional<std::string> FileKeychain::statusMessage(KeychainStatus status) const {
    if (status == keychainNotAvailable && support_.refusal()) {
        return *support_.refusal();
    }
    if (status == keychainNotAvailable) {
        const std::lock_guard lock(problemLock_);
        if (folderProblem_) {
            return *folderProblem_;
        }
    }
    return Keychain::statusMessage(status);
}

// The text replaces that of an earlier failure and is not cleared by a later success;
// statusMessage consults it for keychainNotAvailable alone. The lock covers just this one field.
void FileKeychain::folderUnavailable(const FileError& error) const {
    log.error("cannot read the keychain: %{public}s", error.description());
    const std::lock_guard lock(problemLock_);
    folderProblem_ = error.description();
}

// Takes label and date from the name without opening the file. For
// key.1700000000000000000.0011223344556677.6162.der the dots of the middle part are at 19 and 36,
// which gives that stamp and the label "ab". Names that do not fit are passed over, and the random
// part is not checked.
std::vector<FileKeychain::KeyFile>
FileKeychain::keyFiles(const std::filesystem::path& folder) const {
    std::vector<KeyFile> out;
    for (auto& path : listFiles(folder, keyPrefix)) {
        // key.<nanoseconds>.<random>.<label hex>.der
        auto name = path.filename().string();
        std::string_view middle(name);
        middle.remove_prefix(keyPrefix.size());
        middle.remove_suffix(fileSuffix.size());
        auto firstDot = middle.find('.');
        // With no first dot, npos is carried over, so the single test below covers a missing first
        // or second dot.
        auto secondDot =
            firstDot == std::string_view::npos ? firstDot : middle.find('.', firstDot + 1);
        if (secondDot == std::string_view::npos) {
            continue;
        }
        std::int64_t nanoseconds = 0;
        auto stamp = middle.substr(0, firstDot);
        auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), nanoseconds);
        auto label = unhex(middle.substr(secondDot + 1));
        if (error != std::errc() || end != stamp.data() + stamp.size() || !label) {
            continue;
        }
        // The path can be moved here because name is a copy of its own and the label was decoded
        // into a new string.
        out.push_back(KeyFile{std::move(path), std::move(*label),
                              std::chrono::system_clock::time_point(
                                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                      std::chrono::nanoseconds(nanoseconds)))});
    }
    return out;
}

// Nullopt means the folder failed, an empty list that it holds no keys. Callers answer
// keychainNotAvailable for the first and keychainItemNotFound for the second, so the two must stay
// apart.
std::optional<std::vector<FileKeychain::KeyFile>> FileKeychain::readableKeyFiles() const {
    try {
        return keyFiles(folder());
    } catch (const FileError& error) {
        folderUnavailable(error);
        return std::nullopt;
    }
}

// Turns failures to read or decode into a ForeignReference instead of dropping the item, so
// findPrivateKeys still reports that something is stored under the label.
KeychainReference FileKeychain::readKey(const std::filesystem::path& path) const {
    try {
        // A key file found readable by others is closed to them before it is used.
        restrictFileMode(path, 0600);
    } catch (const FileError& error) {
        // Not fatal: the key is still read when its mode cannot be changed.
        log.error("cannot restrict a key file: %{public}s", error.description());
    }
    try {
        auto bytes = readFile(path, maxItemBytes);
        auto key = PrivateKey::fromPkcs8Der(bytes);
        // Wipes the encoded key before the buffer is freed, ahead of the branch so that
        // undecodable bytes are wiped too. OPENSSL_cleanse is used because a compiler may drop a
        // plain memset here.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (key) {
            return *key;
        }
        log.error("%{public}s is not a PKCS#8 private key", path.string());
        return ForeignReference{"a key file that holds no key"};
    } catch (const FileError& error) {
        log.error("cannot read a key file: %{public}s", error.description());
        return ForeignReference{"an unreadable key file"};
    }
}

// Opens just the files whose label matches. A label over the limit is refused at once, since
// createPermanentP256Key stores none that long.
KeyQueryResult FileKeychain::findPrivateKeys(std::string_view label) {
    if (label.size() > maxLabelBytes) {
        return {keychainBadParameter, std::nullopt};
    }
    const auto files = readableKeyFiles();
    if (!files) {
        return {keychainNotAvailable, std::nullopt};
    }
    std::vector<KeyItem> items;
    for (const auto& file : *files) {
        if (file.label == label) {
            items.push_back(KeyItem{file.created, readKey(file.path)});
        }
    }
    // The list is present but empty here, unlike the absent list of an unavailable keychain.
    if (items.empty()) {
        return {keychainItemNotFound, std::move(items)};
    }
    return {keychainSuccess, std::move(items)};
}

// Unlike a bad key file, a certificate file that cannot be read or parsed is logged and left out,
// and the search goes on with the next one.
CertificateQueryResult FileKeychain::findCertificates(std::string_view label) {
    std::vector<std::filesystem::path> files;
    try {
        files = listFiles(folder(), certificatePrefix);
    } catch (const FileError& error) {
        folderUnavailable(error);
        return {keychainNotAvailable, std::nullopt};
    }
    std::vector<Certificate> certificates;
    for (const auto& path : files) {
        try {
            auto certificate = Certificate::fromDer(readFile(path, maxItemBytes));
            if (!certificate) {
                log.error("%{public}s is not a certificate", path.string());
                continue;
            }
            // A certificate without a common name matches no label, not even an empty one.
            if (certificate->commonName() == label) {
                certificates.push_back(std::move(*certificate));
            }
        } catch (const FileError& error) {
            log.error("cannot read a certificate file: %{public}s", error.description());
        }
    }
    if (certificates.empty()) {
        return {keychainItemNotFound, std::move(certificates)};
    }
    return {keychainSuccess, std::move(certificates)};
}

// A label of 100 bytes becomes 200 hex digits, so with a 19-digit stamp the name has 4 + 19 + 1 +
// 16 + 1 + 200 + 4 = 245 characters.
KeyCreationResult FileKeychain::createPermanentP256Key(std::string_view label) {
    if (label.size() > maxLabelBytes) {
        return KeyCreationFailure{"the key label is longer than " + std::to_string(maxLabelBytes) +
                                  " bytes"};
    }
    try {
        // The folder comes first, so an unusable one ends the call before a key is generated.
        auto location = folder();
        auto key = PrivateKey::generateP256();
        auto created = clock_();
        auto nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(created.time_since_epoch());
        std::filesystem::path path;
        // Draws a new random number until the name is free, so two keys with the same label and
        // time stamp get separate files.
        do {
            auto unique = secureRandomUInt64();
            path = location /
                   (std::string(keyPrefix) + std::to_string(nanoseconds.count()) + "." +
                    hex(std::span(reinterpret_cast<const std::uint8_t*>(&unique), sizeof unique)) +
                    "." + hex(label) + std::string(fileSuffix));
        } while (itemExists(path));
        auto der = key.pkcs8Der();
        try {
            writeFileAtomically(path, der, 0600);
        } catch (...) {
            // The encoded key is wiped on this path as well; the rethrown error then reaches the
            // handlers below and becomes a KeyCreationFailure.
            OPENSSL_cleanse(der.data(), der.size());
            throw;
        }
        OPENSSL_cleanse(der.data(), der.size());
        return key;
    } catch (const FileError& error) {
        return KeyCreationFailure{error.description()};
    } catch (const CryptoError& error) {
        return KeyCreationFailure{error.description()};
    }
}

// The name is the hash of the DER, so the same certificate leads to the same path and an existing
// file means a duplicate. Certificates that differ in one byte are stored side by side.
KeychainStatus FileKeychain::addCertificate(const Certificate& certificate, std::string_view) {
    // The label is not kept: a certificate is found by its subject's common name.
    try {
        auto path = folder() / (std::string(certificatePrefix) + sha256Hex(certificate.der()) +
                                std::string(fileSuffix));
        if (itemExists(path)) {
            return keychainDuplicateItem;
        }
        writeFileAtomically(path, certificate.der(), 0600);
        return keychainSuccess;
    } catch (const FileError& error) {
        log.error("cannot store a certificate: %{public}s", error.description());
        // A folder that cannot be used also ends here, as keychainIOError rather than
        // keychainNotAvailable.
        return keychainIOError;
    } catch (const CryptoError& error) {
        log.error("cannot store a certificate: %{public}s", error.description());
        return keychainIOError;
    }
}

// Tries the stored keys in name order, whatever their label, and stops at the first whose public
// key equals the certificate's. A certificate that yields no public key is answered before the
// folder is touched.
IdentityResult FileKeychain::identityForCertificate(const Certificate& certificate) {
    auto wanted = certificate.publicKeyBytes();
    if (!wanted) {
        return {keychainItemNotFound, std::nullopt};
    }
    const auto files = readableKeyFiles();
    if (!files) {
        return {keychainNotAvailable, std::nullopt};
    }
    for (const auto& file : *files) {
        auto reference = readKey(file.path);
        // get_if gives null for a ForeignReference, so unreadable key files are passed over here
        // instead of ending the search.
        if (auto* key = std::get_if<PrivateKey>(&reference);
            key && key->publicKeyBytes() == wanted) {
            return {keychainSuccess, KeychainIdentity{certificate, *key}};
        }
    }
    return {keychainItemNotFound, std::nullopt};
}

} // namespace orvane::platform
