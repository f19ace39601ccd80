/*
 * Writes a client configuration, starts the program at QUILLON_XRAY_PATH with it and returns the
 * process once its port is up.
 */
#include "reference_client.h"

#include <fstream>
#include <vector>

namespace quillon::core::bench {

std::unique_ptr<test::PeerProcess> startReferenceClient(const std::string& dir, const std::string& name,
                                                        unsigned short port, unsigned short targetPort,
                                                        const std::string& outbound) {
  const std::string file = dir + "/" + name + ".json";
  // The ofstream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the process starts. The outbound goes in unescaped and must be valid JSON.
  std::ofstream(file) << R"({"log":{"loglevel":"error"},"inbounds":[{"listen":"127.0.0.1","port":)" << port
                      << R"(,"protocol":"tunnel","settings":{"address":"127.0.0.1","port":)" << targetPort
                      << R"(,"network":"tcp"}}],"outbounds":[)" << outbound << "]}";
  auto client = std::make_unique<test::PeerProcess>(QUILLON_XRAY_PATH, std::vector<std::string>{"run", "-c", file},
                                                    dir + "/" + name + ".log");
  if (!client->waitForPort(port, 10000)) return nullptr;
  return client;
}

}  // namespace quillon::core::bench
