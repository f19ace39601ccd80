// 10,000 servers, as subscriptions of at most 500 servers each (the app's limit): Base64 of
// share links, and JSON documents of the proxy core. Each is set beside the plain Base64
// decode or JSON parse of the very same texts, the floor any parser pays.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <vector>

#include "app/model/json.h"
#include "app/model/node.h"

namespace {

// 10,000 by 500 gives 20 texts. The total must stay a multiple of the share: the inner loops
// always write a full 500, so another ratio would build more servers than the reported item count.
constexpr int kServers = 10'000;
constexpr int kPerSubscription = 500;

// The index makes each server distinct: 7 is padded to 000000000007 for the last group of the id
// and gives the host edge7.example.com.
QString link(int i) {
  return QStringLiteral("vless://b831381d-6324-4d53-ad4f-%1@edge%2.example.com:443?security=tls&type=ws&path=%2Fws"
                        "&host=cdn.example.com&sni=edge%2.example.com&fp=chrome#Server%20%2")
      .arg(i, 12, 10, QLatin1Char('0'))
      .arg(i);
}

std::vector<QString> base64Subscriptions() {
  std::vector<QString> texts;
  for (int first = 0; first < kServers; first += kPerSubscription) {
    QStringList lines;
    for (int i = first; i < first + kPerSubscription; ++i) lines << link(i);
    // Base64 is pure ASCII, so fromLatin1 loses nothing.
    texts.push_back(QString::fromLatin1(lines.join(u'\n').toUtf8().toBase64()));
  }
  return texts;
}

// Builds each outbound by parsing a filled template, then dumps the whole document, so the texts
// are compact JSON without extra spacing.
std::vector<QString> jsonSubscriptions() {
  std::vector<QString> texts;
  for (int first = 0; first < kServers; first += kPerSubscription) {
    quillon::Json outbounds = quillon::Json::array();
    for (int i = first; i < first + kPerSubscription; ++i) {
      outbounds.push_back(quillon::Json::parse(QStringLiteral(
          R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"edge%1.example.com","port":443,)"
          R"("users":[{"id":"b831381d-6324-4d53-ad4f-%2","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
          R"("streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"edge%1.example.com",)"
          R"("fingerprint":"chrome","publicKey":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","shortId":"6ba85179e30d4fc2"}}})")
          .arg(i).arg(i, 12, 10, QLatin1Char('0')).toStdString()));
    }
    quillon::Json document = {{"remarks", "Benchmark"}, {"outbounds", outbounds}};
    texts.push_back(QString::fromStdString(document.dump()));
  }
  return texts;
}

// The texts are built before the loop and stay out of the measured time. One iteration parses all
// 20 texts, so three iterations count as 30,000 servers.
void BM_SubscriptionBase64Links(benchmark::State& state) {
  const auto texts = base64Subscriptions();
  for (auto _ : state)
    for (const QString& t : texts) benchmark::DoNotOptimize(quillon::parseSubscription(t));
  state.SetItemsProcessed(state.iterations() * kServers);
}

// The conversion to Latin-1 bytes is part of the measured time.
void BM_FloorBase64Decode(benchmark::State& state) {
  const auto texts = base64Subscriptions();
  for (auto _ : state)
    for (const QString& t : texts) benchmark::DoNotOptimize(QByteArray::fromBase64(t.toLatin1()));
  state.SetItemsProcessed(state.iterations() * kServers);
}

void BM_SubscriptionJsonDocument(benchmark::State& state) {
  const auto texts = jsonSubscriptions();
  for (auto _ : state)
    for (const QString& t : texts) benchmark::DoNotOptimize(quillon::parseSubscription(t));
  state.SetItemsProcessed(state.iterations() * kServers);
}

// Here the conversion from QString to UTF-8 is timed along with the parse.
void BM_FloorJsonParse(benchmark::State& state) {
  const auto texts = jsonSubscriptions();
  for (auto _ : state)
    for (const QString& t : texts) benchmark::DoNotOptimize(quillon::Json::parse(t.toStdString()));
  state.SetItemsProcessed(state.iterations() * kServers);
}

// One iteration covers all 10,000 servers, so the milliseconds shown are for the full set, not for
// one subscription. Each parser is followed by its floor, which puts the pair on neighbouring
// lines of the report.
BENCHMARK(BM_SubscriptionBase64Links)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorBase64Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubscriptionJsonDocument)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
