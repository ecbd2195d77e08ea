// Entry of the program: dispatch on the first argument.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/platform.h"
#include "cli/flags.h"
#include "companion/companion.h"
#include "companion/version.h"
#include "platform/system.h"
#include "tools/build_manifest.h"
#include "tools/verify_manifest.h"
#include "web/local_handler.h"
#include "web/server.h"

namespace {

using namespace narv;

int serve(const std::vector<std::string>& args) {
  cli::FlagSet flags("serve");
  const std::string& home = *flags.defineString("home", defaultHome(), "companion home directory");
  const std::string& port = *flags.defineString("port", "8791", "local UI port");
  flags.parseOrExit(args);

  // The process holds the node key and, at times, passwords and the recovery
  // phrase: none of it may end up in a core file.
  if (auto r = platform::disableCoreDumps(); !r) logLine(r.error().message());
  // One serving process per home, for as long as this one lives.
  auto claim = claimHome(home);
  if (!claim) fatal(claim.error().message());

  auto companion = loadCompanion(home);
  if (!companion) fatal(companion.error().message());
  // A configured node starts its run loop before the server listens. Nothing
  // ends it while the process lives.
  std::stop_source runContext;
  if ((*companion)->statusSnapshot().configured) (*companion)->start(runContext.get_token());

  web::Server server(web::localHandler(**companion));
  std::string url = "http://127.0.0.1:" + port;
  std::thread([url] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    openBrowser(url);
  }).detach();
  logLine("NARV Companion " + std::string(kVersion) + " UI: " + url + " home=" + home);

  if (auto r = server.listen("127.0.0.1", port); !r) fatal(r.error().message());
  auto r = server.run();
  fatal(r.error().message());
}

}  // namespace

int main(int argc, char** argv) {
  narv::platform::prepareProcess();
  std::vector<std::string> args = narv::platform::commandLineArguments(argc, argv);
  std::string mode = args.empty() ? std::string() : args.front();
  if (mode == "version") {
    std::string line = std::string(narv::kVersion) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (mode == "build-manifest") return narv::tools::buildManifestMain(rest);
  if (mode == "verify-manifest") return narv::tools::verifyManifestMain(rest);
  return serve(args);
}
