// Markdown to Matrix HTML: every plain body of a real sync answer (what the
// composer sends), and hostile runs at 800 and 8,000 repetitions (within the
// input budget), whose times must grow tenfold, not a hundredfold.
#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_account.hpp"
#include "bench/bench_support.hpp"
#include "matrix/src/event.hpp"
#include "matrix/src/room.hpp"
#include "matrix/src/user.hpp"
#include "matrix/src/utils/markdown.hpp"
#include "matrix/src/utils/matrix_localizations.hpp"

namespace {

matrix::MarkdownOptions roomOptions() {
  matrix::MarkdownOptions options;
  options.getEmotePacks = [] {
    return std::optional<matrix::EmotePacks>(
        matrix::EmotePacks{{"room", {{"smile", "mxc://example.org/smile"}}}});
  };
  options.getMention = [](const std::string& token) -> std::optional<std::string> {
    if (token == "@alice") return "@alice:example.org";
    return std::nullopt;
  };
  return options;
}

void convertRealBodies(benchmark::State& state) {
  const auto bodies = bench::timelineContentStrings("sync-heavy-limit50.json", "body");
  const auto options = roomOptions();
  std::int64_t bytes = 0;
  for (const auto& body : bodies) bytes += static_cast<std::int64_t>(body.size());
  for (auto _ : state) {
    for (const auto& body : bodies) benchmark::DoNotOptimize(matrix::markdown(body, true, options));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bodies.size()));
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(convertRealBodies)->Unit(benchmark::kMillisecond);

void convertRepeated(benchmark::State& state, const char* piece) {
  std::string text;
  for (std::int64_t i = 0; i < state.range(0); ++i) text += piece;
  const auto options = roomOptions();
  for (auto _ : state) benchmark::DoNotOptimize(matrix::markdown(text, true, options));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
#define REPEATED(name, piece)                     \
  BENCHMARK_CAPTURE(convertRepeated, name, piece) \
      ->Arg(800)                                  \
      ->Arg(8000)                                 \
      ->Unit(benchmark::kMillisecond)
REPEATED(open_brackets, "[");
REPEATED(quotes, ">");
REPEATED(brackets_and_parens, "[](");
REPEATED(list_items, "- ");
REPEATED(emphasis, "**a");
REPEATED(pill_sigils, "(@");
REPEATED(mention_brackets, "@[");
REPEATED(room_sigils, "(!");
REPEATED(spoilers, "|| ");
REPEATED(emote_colons, ":a");
REPEATED(dollars, "$a ");
REPEATED(maths_in_quotes, "> $$");

// Hostile shapes a peer's body can take, each as large as the converter reads:
// every one must stay under 50 ms (the chat list converts the last event of
// every room).
std::string hostileTable(std::size_t columns, std::size_t rows, const std::string& end = "\n") {
  std::string text;
  for (std::size_t i = 0; i < columns; ++i) text += "|a";
  text += end;
  for (std::size_t i = 0; i < columns; ++i) text += "|-";
  text += end;
  for (std::size_t i = 0; i < rows; ++i) text += "|" + end;
  return text;
}

std::string repeatedToSize(const std::string& piece, std::size_t size) {
  std::string text;
  while (text.size() + piece.size() <= size) text += piece;
  return text;
}

void convertHostile(benchmark::State& state, std::string text) {
  const auto options = roomOptions();
  for (auto _ : state) benchmark::DoNotOptimize(matrix::markdown(text, true, options));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
// 12 KB: 2,000 columns by 2,000 rows, once 4 million cells.
BENCHMARK_CAPTURE(convertHostile, table_2000x2000, hostileTable(2000, 2000))
    ->Unit(benchmark::kMillisecond);
// The same with the line ends cmark-gfm also reads: a lone "\r", "\r\n".
BENCHMARK_CAPTURE(convertHostile, table_2000x2000_cr, hostileTable(2000, 2000, "\r"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convertHostile, table_2000x2000_crlf, hostileTable(2000, 2000, "\r\n"))
    ->Unit(benchmark::kMillisecond);
// Just within the bounds: 100 columns by 98 rows.
BENCHMARK_CAPTURE(convertHostile, table_100x98, hostileTable(100, 98))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convertHostile, table_10x2000, hostileTable(10, 2000))
    ->Unit(benchmark::kMillisecond);
// As long as a text is read as Markdown at all.
#define HOSTILE(name, piece)                                                             \
  BENCHMARK_CAPTURE(convertHostile, name,                                                \
                    repeatedToSize(piece, matrix::kMarkdownInputBudget))                 \
      ->Unit(benchmark::kMillisecond)
HOSTILE(open_brackets, "[");
HOSTILE(quotes, ">");
HOSTILE(brackets_and_parens, "[](");
HOSTILE(list_items, "- ");
HOSTILE(nested_lists, "- - - - - - - - x\n");
HOSTILE(emphasis, "**a");
HOSTILE(pill_sigils, "(@");
HOSTILE(mention_brackets, "@[");
HOSTILE(room_sigils, "(!");
HOSTILE(spoilers, "|| ");
HOSTILE(emote_colons, ":a");
HOSTILE(dollars, "$a ");
HOSTILE(maths_in_quotes, "> $$");
HOSTILE(blank_runs, "a\n\n\n\n");
HOSTILE(less_than, "<");
HOSTILE(backticks, "`a");
HOSTILE(link_refs, "[a]: b\n");
HOSTILE(autolinks, "www.a.b ");
// The chat list row's text of a last event with such a body: its Markdown
// removed, with the sender's name before it.
void rowTextOfHostile(benchmark::State& state, std::string body) {
  bench::Account account;
  account.client->userID = "@me:example.org";
  const auto room = std::make_shared<matrix::Room>("!r:example.org", *account.client);
  room->setState(std::make_shared<matrix::User>("@peer:example.org", room, "join", "Peer"));
  const matrix::Event event(nlohmann::json{{"msgtype", "m.text"}, {"body", body}}, "m.room.message",
                            "$e", "@peer:example.org", matrix::timestampFromMilliseconds(1), room);
  const matrix::LocalizedBodyOptions options{.withSenderNamePrefix = true,
                                             .hideReply = true,
                                             .hideEdit = true,
                                             .plaintextBody = true,
                                             .removeMarkdown = true};
  for (auto _ : state) {
    benchmark::DoNotOptimize(event.calcLocalizedBodyFallback(matrix::MatrixDefaultLocalizations::instance(), options));
  }
}
BENCHMARK_CAPTURE(rowTextOfHostile, table_2000x2000_lf, hostileTable(2000, 2000))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rowTextOfHostile, table_2000x2000_cr, hostileTable(2000, 2000, "\r"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rowTextOfHostile, table_2000x2000_crlf, hostileTable(2000, 2000, "\r\n"))
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rowTextOfHostile, nested_lists,
                  repeatedToSize("- - - - - - - - x\n", matrix::kMarkdownInputBudget))
    ->Unit(benchmark::kMillisecond);

// Beyond the budget: escaped, not parsed.
BENCHMARK_CAPTURE(convertHostile, mention_brackets_over_budget,
                  repeatedToSize("@[", 2 * matrix::kMarkdownInputBudget))
    ->Unit(benchmark::kMillisecond);

}  // namespace
