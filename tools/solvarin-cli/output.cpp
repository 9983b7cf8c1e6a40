/*
 * Sends each line either to standard output or standard error, or, once SayInBackground has run,
 * to syslog and a kept descriptor. One mutex, g_lock, guards the background switch and the kept
 * descriptor, so each line goes out whole and no two threads interleave. SayInBackground takes a
 * descriptor such as the one StandardErrorToKeep returns, or -1.
 */
#include "tools/solvarin-cli/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

namespace {

std::mutex g_lock;
bool g_background = false;
// -1 means no kept descriptor. It is closed and reset on the first failed or short write, so later
// lines go to syslog only.
int g_keptErr = -1;

// The journal's stream is named "DEVICE:INODE" in JOURNAL_STREAM.
bool isJournalStream(const struct stat& st) {
  const char* named = getenv("JOURNAL_STREAM");
  unsigned long long dev = 0, ino = 0;
  // For example, "8:1234" matches only when standard error's device is 8 and its inode is 1234. An
  // unset or malformed variable gives false.
  return named != nullptr && sscanf(named, "%llu:%llu", &dev, &ino) == 2 && dev == st.st_dev && ino == st.st_ino;
}

// Callers hold g_lock.
void inBackground(int priority, const std::string& line) {
  syslog(priority, "%s", line.c_str());
  if (g_keptErr < 0) return;
  std::string text = line + "\n";
  if (write(g_keptErr, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(g_keptErr);
    g_keptErr = -1;
  }
}

// Standard output is flushed first, so lines already said appear before this one on a shared
// terminal.
void toStandardError(int priority, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_background) inBackground(priority, line);
  else std::cout.flush(), std::cerr << line << std::endl;
}

}  // namespace

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_background) inBackground(LOG_INFO, line);
  else std::cout << line << std::endl;
}

void SayError(const std::string& line) { toStandardError(LOG_ERR, line); }
void SayNote(const std::string& line) { toStandardError(LOG_NOTICE, line); }

void SayLine(const std::string& line) {
  if (line.rfind("error: ", 0) == 0) SayError(line);
  else Say(line);
}

int StandardErrorToKeep() {
  struct stat st {};
  if (fstat(STDERR_FILENO, &st) != 0) return -1;
  bool keep = isatty(STDERR_FILENO) || S_ISREG(st.st_mode) || isJournalStream(st);
  // The copy gets a descriptor number of at least 3, never one of the three standard ones, and is
  // closed on exec.
  return keep ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
}

void SayInBackground(int keptErr) {
  std::lock_guard<std::mutex> lock(g_lock);
  // Flushed before the switch, so buffered lines still reach standard output.
  std::cout.flush();
  openlog("solvarin-cli", LOG_PID, LOG_USER);
  g_keptErr = keptErr;
  g_background = true;
}
