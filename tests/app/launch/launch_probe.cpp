// Stands in for a browser or vendor client: records how it was started
// (arguments, working folder, open descriptors, whether it leads its own
// session) into the file named by SHOPDESK_PROBE_RECORD, then exits.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("SHOPDESK_PROBE_RECORD");
  if (!record || !*record) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i) text += std::string("arg=") + argv[i] + "\n";
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) text += std::string("cwd=") + cwd + "\n";
  text += std::string("session_leader=") + (getsid(0) == getpid() ? "yes" : "no") + "\n";
  if (DIR* fds = opendir("/proc/self/fd")) {
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      text += "fd=" + name + "\n";
    }
    closedir(fds);
  }
  const std::string partial = std::string(record) + ".partial";
  std::ofstream(partial) << text;
  return std::rename(partial.c_str(), record) == 0 ? 0 : 3;
}
