/*
 * Builds audio and fixtures for engine tests: synthetic PCM (a tone, silence, words spoken by
 * espeak-ng and converted by sox), concatenation, and multi-channel files written through
 * libsndfile. LevelDetector stands in for a speech detector by thresholding each window's RMS.
 * HubServer forks a Python hub script, takes the port from the first line the child prints, and
 * reads back the request log that script writes. Destroying a HubServer sends the child SIGTERM
 * and reaps it, as stop() does.
 */
#include "engine/EngineTestSupport.h"

#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lotisk::testing {

std::vector<float> tone(double seconds, int rate) {
  // The length is rounded to the nearest sample: 0.5 s at 16000 Hz gives 8000 samples.
  std::vector<float> out(static_cast<size_t>(std::llround(seconds * rate)));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] =
        0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
  }
  return out;
}

void LevelDetector::probabilities(size_t stream, std::span<const float> pcm,
                                  std::vector<float>& out) {
  // Only streams below the count passed to the last reset() are accepted; before any reset,
  // streams is 0 and every call throws.
  if (stream >= streams) throw std::logic_error("a stream beyond those of the last reset");
  // Only whole windows are judged, so a trailing partial window yields nothing. One value per
  // kVoiceWindow samples is appended to out, which is not cleared.
  for (size_t at = 0; at + kVoiceWindow <= pcm.size(); at += kVoiceWindow) {
    double sum = 0;
    for (size_t i = at; i < at + kVoiceWindow; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    out.push_back(std::sqrt(sum / kVoiceWindow) >= 0.01 ? 0.9f : 0.02f);
    ++windows;
  }
}

std::vector<float> speech(double seconds, int rate) {
  // mkdtemp replaces the XXXXXX in place, so dir must be a writable array rather than a string
  // literal pointer.
  char dir[] = "/tmp/lotisk_speech_XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  const std::string said = std::string(dir) + "/said.wav", out = std::string(dir) + "/out.wav";
  const std::string command =
      "espeak-ng -w " + said +
      " 'one two three four five six seven eight nine ten eleven twelve thirteen fourteen'"
      " && sox " +
      said + " -r " + std::to_string(rate) + " -c 1 -e floating-point -b 32 " + out + " trim 0 " +
      std::to_string(seconds);
  const int rc = std::system(command.c_str());
  std::vector<float> pcm;
  if (rc == 0) {
    SF_INFO info{};
    if (SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info)) {
      pcm.resize(static_cast<size_t>(info.frames));
      // sf_readf_float may return fewer frames than the header counts; shrinking to that count
      // keeps only samples actually read.
      pcm.resize(static_cast<size_t>(sf_readf_float(f, pcm.data(), info.frames)));
      sf_close(f);
    }
  }
  // The directory is removed before any throw, so a failed run leaves no files behind.
  std::filesystem::remove_all(dir);
  if (pcm.empty()) throw std::runtime_error("no speech from espeak-ng and sox: " + command);
  return pcm;
}

std::vector<float> silence(double seconds, int rate) {
  return std::vector<float>(static_cast<size_t>(std::llround(seconds * rate)), 0.0f);
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void writeAudio(const std::filesystem::path& path, int format, int rate,
                const std::vector<std::vector<float>>& channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = static_cast<int>(channels.size());
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) throw std::runtime_error("write " + path.string() + ": " + sf_strerror(nullptr));
  // The frame count comes from the first channel, and with no channels nothing is written. Frame i
  // of channel c lands at i * channels + c, so for two channels sample 3 of the second channel
  // goes to index 7.
  size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<float> interleaved(frames * channels.size());
  for (size_t i = 0; i < frames; ++i) {
    for (size_t c = 0; c < channels.size(); ++c)
      interleaved[i * channels.size() + c] = channels[c][i];
  }
  sf_count_t wrote = sf_writef_float(f, interleaved.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
  if (wrote != static_cast<sf_count_t>(frames))
    throw std::runtime_error("short write " + path.string());
}

HubServer::HubServer(const std::filesystem::path& root, const std::string& mode) {
  log_ = root / ".requests.log";
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  // In the child, the pipe's write end becomes standard output so the script's first printed line
  // reaches the parent; _exit(127) runs only when execl fails.
  if (pid_ == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(LOTISK_PYTHON, LOTISK_PYTHON, LOTISK_HUB_SERVER, root.c_str(), "--mode", mode.c_str(),
            "--log", log_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent closed its write end first, so if the child exits without printing, read returns 0
  // and the loop ends with an empty line.
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  // An empty line leaves port 0, taken as a failed start; the child is stopped here because a
  // destructor does not run when its constructor throws.
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ == 0) {
    stop();
    throw std::runtime_error("hub server did not start");
  }
}

HubServer::~HubServer() {
  stop();
}

void HubServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Resetting pid_ makes stop idempotent, so an explicit stop() followed by destruction signals
    // and waits only once.
    pid_ = -1;
  }
}

std::vector<std::string> HubServer::requests() const {
  std::vector<std::string> lines;
  // The log is reread on each call; if the file does not exist yet the stream fails to open and
  // the result is empty.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace lotisk::testing
