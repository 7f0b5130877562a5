#include "engine/ModelDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/ModelCheck.h"

namespace lotisk {

namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Owns the part file: removed on destruction unless committed.
class PartFile {
 public:
  explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    created_ = fd_ >= 0;
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !committed_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Syncs, closes and renames to dest; errno text on failure.
  std::optional<std::string> commit(const std::filesystem::path& dest) {
    if (::fsync(fd_) != 0) return std::strerror(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::strerror(errno);
    if (::rename(path_.c_str(), dest.c_str()) != 0) return std::strerror(errno);
    committed_ = true;
    // The rename reaches the disk with the folder's own sync; a failure here loses nothing.
    int dir = ::open(dest.parent_path().empty() ? "." : dest.parent_path().c_str(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

constexpr std::string_view kPartPrefix = ".ggml-";
constexpr std::string_view kPartMarker = ".bin.part.";

// "<folder>/.<file>.part.<pid>": one per downloading process, so that two processes fetching the
// same file never write into each other's.
std::filesystem::path partPath(const std::filesystem::path& dest) {
  return dest.parent_path() /
         ("." + dest.filename().string() + ".part." + std::to_string(::getpid()));
}

// The pid in the name of a model's part file (".ggml-<variant>.bin.part.<pid>"), or nullopt for
// any other name.
std::optional<pid_t> partFileOwner(std::string_view name) {
  if (!name.starts_with(kPartPrefix)) return std::nullopt;
  size_t at = name.rfind(kPartMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(at + kPartMarker.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// EPERM: the process exists but belongs to someone else.
bool processExists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// A process that ends mid-download (killed, crashed) leaves its part file; nothing else would
// ever remove it. A pid now taken by another process keeps its file, which errs on the safe side.
void removeStalePartFiles(const std::filesystem::path& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    auto owner = partFileOwner(it->path().filename().string());
    std::error_code typeEc;
    if (!owner || *owner == ::getpid() || processExists(*owner) || !it->is_regular_file(typeEc)) {
      continue;
    }
    std::error_code removeEc;  // a file that cannot be removed is tried again next time
    std::filesystem::remove(it->path(), removeEc);
  }
}

struct Sink {
  int fd;
  EVP_MD_CTX* digest;
  uint64_t maxBytes;
  uint64_t written = 0;
  int writeErrno = 0;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* ud) {
  auto* sink = static_cast<Sink*>(ud);
  size_t total = size * count;
  // A body without a Content-Length (or with a false one) is stopped here.
  if (total > sink->maxBytes - sink->written) {
    sink->tooLarge = true;
    return 0;  // libcurl stops with CURLE_WRITE_ERROR
  }
  size_t done = 0;
  while (done < total) {
    ssize_t n = ::write(sink->fd, data + done, total - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->writeErrno = errno;
      return done;  // libcurl stops with CURLE_WRITE_ERROR
    }
    done += static_cast<size_t>(n);
  }
  if (sink->digest) EVP_DigestUpdate(sink->digest, data, total);
  sink->written += total;
  return total;
}

std::string hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string escapeUrlPart(std::string_view text) {
  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  char* escaped =
      curl ? curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size())) : nullptr;
  if (!escaped) return std::string(text);
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

sidecar::Status downloadFile(const std::string& url, const std::filesystem::path& dest,
                             std::optional<std::string_view> expectedSha1,
                             const DownloadLimits& limits) {
  auto fail = [&](const std::string& why) {
    return sidecar::Status::Error("download " + url + ": " + why);
  };
  initCurlOnce();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail("libcurl could not start");

  removeStalePartFiles(dest.parent_path().empty() ? "." : dest.parent_path());
  PartFile part(partPath(dest));
  if (part.fd() < 0) return fail("create " + part.path().string() + ": " + std::strerror(errno));

  std::unique_ptr<EVP_MD_CTX, DigestFree> digest;
  if (expectedSha1) {
    digest.reset(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
      return fail("SHA-1 is not available");
    }
  }

  Sink sink{part.fd(), digest.get(), limits.maxBytes};
  char curlError[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);  // the hub answers with a redirect to its CDN
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);  // HTTP >= 400 is an error, not a body
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "lotisk");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.stallBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  // Refuses a Content-Length past the ceiling before any byte of the body; onBody stops the rest.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));

  const std::string tooLarge =
      "more than " + std::to_string(limits.maxBytes) + " bytes, larger than any model";
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK) {
    if (rc == CURLE_HTTP_RETURNED_ERROR) return fail("HTTP " + std::to_string(status));
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && sink.tooLarge)) {
      return fail(tooLarge);
    }
    if (rc == CURLE_WRITE_ERROR && sink.writeErrno != 0) {
      return fail("write " + part.path().string() + ": " + std::strerror(sink.writeErrno));
    }
    // Past the connection (the request was sent) a time-out can only be the speed limit.
    curl_off_t requestSent = 0;
    curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &requestSent);
    if (rc == CURLE_OPERATION_TIMEDOUT && requestSent > 0) {
      return fail("stalled: less than " + std::to_string(limits.stallBytesPerSecond) +
                  " bytes/s for " + std::to_string(limits.stallSeconds) + " s");
    }
    return fail(curlError[0] ? curlError : curl_easy_strerror(rc));
  }
  // Any other success status (203, 206, a 3xx without a place to go) does not carry the file.
  if (status != 200) return fail("HTTP " + std::to_string(status));
  curl_off_t expected = -1;
  curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
  if (expected >= 0 && static_cast<uint64_t>(expected) != sink.written) {
    return fail("got " + std::to_string(sink.written) + " of " + std::to_string(expected) +
                " bytes");
  }
  if (digest) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(digest.get(), md, &n) != 1) return fail("SHA-1 failed");
    std::string got = hex(md, n);
    if (got != *expectedSha1) {
      return fail("SHA-1 " + got + " differs from the expected " + std::string(*expectedSha1));
    }
  }
  // Without a known digest (and a body cut short without a Content-Length, or an error page sent
  // as 200) only the model check tells a model from anything else.
  if (auto checked = checkModelFile(part.path()); !checked.ok()) {
    return fail("not a whisper.cpp model: " + checked.message());
  }
  if (auto err = part.commit(dest)) return fail("save " + dest.string() + ": " + *err);
  return sidecar::Status::Ok();
}

}  // namespace lotisk
