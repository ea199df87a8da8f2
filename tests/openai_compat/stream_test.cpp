#include "local-providers/openai_compat/stream.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(ChatRequestBody, IsCompactWithItsKeysInOrder) {
  std::vector<ChatMessage> messages = {{ChatRole::System, "be brief"},
                                       {ChatRole::User, "say \"hi\"\n"},
                                       {ChatRole::Assistant, "hi \xC3\xA9"},
                                       {ChatRole::User, "again"}};
  auto body = chat_request_body("gpt-4o-mini", messages);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"messages":[{"content":"be brief","role":"system"},{"content":"say \"hi\"\n","role":"user"},)"
            "{\"content\":\"hi \xC3\xA9\",\"role\":\"assistant\"},"
            R"({"content":"again","role":"user"}],"model":"gpt-4o-mini","stream":true})");
  auto broken = chat_request_body("m", {{ChatRole::User, "bad \xFF byte"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), new_engine_error(EngineErrorKind::InvalidRequest, "the messages could not be encoded"));
}

std::vector<std::string> owned(Result<std::span<const std::string_view>> views) {
  EXPECT_TRUE(views);
  if (!views) return {};
  return {views->begin(), views->end()};
}

TEST(SseSplitter, JoinsLinesAcrossChunksAndKeepsOnlyDataPayloads) {
  SseSplitter splitter;
  EXPECT_EQ(owned(splitter.feed("event: message\r\nid: 7\r\n: comment\r\ndata: {\"a\"")), std::vector<std::string>{});
  EXPECT_EQ(owned(splitter.feed(":")), std::vector<std::string>{});
  EXPECT_EQ(owned(splitter.feed("1}\r\n\r\ndata:[DONE]\r\r\ndata:   x\ndata:\ndata: one\ndata: two\n")),
            (std::vector<std::string>{R"({"a":1})", "[DONE]", "x", "", "one", "two"}));
  EXPECT_EQ(splitter.buffered(), 0u);
  // Leading white space of any kind goes, trailing white space stays; bad
  // bytes become U+FFFD.
  EXPECT_EQ(owned(splitter.feed("data: \t\xC2\xA0 [DONE] \ndata:\xE2\x80\x83\ndata: a\xFF" "b\nda")),
            (std::vector<std::string>{"[DONE] ", "", "a\xEF\xBF\xBD" "b"}));
  EXPECT_EQ(owned(splitter.feed("ta: split\n")), std::vector<std::string>{"split"});
}

TEST(SseSplitter, TheUnfinishedLineBound) {
  constexpr std::size_t mib = 1'048'576;
  {
    SseSplitter splitter;
    auto at_bound = splitter.feed(std::string(mib, 'x'));
    ASSERT_TRUE(at_bound);  // exactly 1 MiB still waits
    EXPECT_EQ(owned(splitter.feed("\ndata: ok\n")), std::vector<std::string>{"ok"});
  }
  {
    SseSplitter splitter;
    ASSERT_TRUE(splitter.feed(std::string(mib - 1, 'x')));
    auto over = splitter.feed("xy");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), new_engine_error(EngineErrorKind::Protocol, "the provider sent an oversized event"));
  }
  {
    // A complete line longer than the bound in one chunk is read; the payloads
    // of a chunk whose rest is too long are dropped with it.
    SseSplitter splitter(8);
    EXPECT_EQ(owned(splitter.feed("data: 0123456789\n")), std::vector<std::string>{"0123456789"});
    EXPECT_FALSE(splitter.feed("data: a\n123456789"));
  }
}

TEST(StreamPayload, WhatEachPayloadMeans) {
  auto delta = [](const char* p) {
    auto step = read_stream_payload(p);
    auto* d = std::get_if<StreamDelta>(&step);
    return d ? d->text : std::string("<none>");
  };
  auto error = [](const char* p) {
    auto step = read_stream_payload(p);
    auto* e = std::get_if<EngineError>(&step);
    return e ? *e : EngineError{};
  };
  auto ignored = [](const char* p) { return std::holds_alternative<StreamIgnored>(read_stream_payload(p)); };

  EXPECT_TRUE(std::holds_alternative<StreamDone>(read_stream_payload("[DONE]")));
  EXPECT_TRUE(ignored("[DONE] "));
  EXPECT_TRUE(ignored("not json"));
  EXPECT_TRUE(ignored(R"({"choices":[{"delta":{"role":"assistant"}}]})"));
  EXPECT_TRUE(ignored(R"({"choices":[{"delta":{"content":""}}]})"));
  EXPECT_TRUE(ignored(R"({"choices":[{"delta":{"content":null,"tool_calls":null}}]})"));
  EXPECT_TRUE(ignored(R"({"choices":[]})"));
  EXPECT_TRUE(ignored(R"([1,2])"));
  EXPECT_TRUE(ignored(R"({"choices":[{"delta":{"content":7}}]})"));
  EXPECT_EQ(delta(R"({"choices":[{"delta":{"content":"Hel"}},{"delta":{"content":"other"}}]})"), "Hel");
  EXPECT_EQ(delta(R"({"choices":[{"delta":{"content":"a","finish_reason":"stop"}}],"usage":{}})"), "a");

  const auto tool = new_engine_error(EngineErrorKind::ToolDenied, "the model asked for a tool; Chat Mode runs none");
  EXPECT_EQ(error(R"({"choices":[{"delta":{"tool_calls":[]}}]})"), tool);
  EXPECT_EQ(error(R"({"choices":[{"delta":{"content":"x","tool_calls":[{"id":"c"}]}}]})"), tool);

  EXPECT_EQ(error(R"({"error":null})"), new_engine_error(EngineErrorKind::Protocol, "the provider failed"));
  EXPECT_EQ(error(R"({"error":{"message":"slow down","code":429}})"),
            new_engine_error(EngineErrorKind::UsageLimit, "slow down"));
  EXPECT_EQ(error(R"({"error":{"message":"slow down","code":"429"}})"),
            new_engine_error(EngineErrorKind::Protocol, "slow down"));
  EXPECT_EQ(error(R"({"error":{"message":"overloaded","code":503}})"),
            new_engine_error(EngineErrorKind::Unavailable, "overloaded"));
  // The verdict also reads the error's JSON, not only its message.
  EXPECT_EQ(error(R"({"error":{"message":"failed","type":"insufficient_quota"}})"),
            new_engine_error(EngineErrorKind::UsageLimit, "failed"));
  EXPECT_EQ(error(R"({"error":"Invalid API key"})"), new_engine_error(EngineErrorKind::AuthRequired, "the provider failed"));
  EXPECT_EQ(error(R"({"error":{"message":"x","code":70000}})"), new_engine_error(EngineErrorKind::Protocol, "x"));
  EXPECT_EQ(error(R"({"error":{"message":"x","code":401.0}})"), new_engine_error(EngineErrorKind::Protocol, "x"));
  std::string long_message = R"({"error":{"message":")" + std::string(1000, 'm') + R"("}})";
  EXPECT_EQ(error(long_message.c_str()).message.size(), 400u);
}

// The one-pass reader against the value tree, on payloads whose shape is odd.
TEST(StreamPayload, TheOnePassReaderAgreesWithTheTree) {
  const char* payloads[] = {
      R"({"choices":[{"delta":{"content":"a"}}],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"}}],"choices":5})",
      R"({"choices":[{"delta":{"content":"a","content":null}}]})",
      R"({"choices":[{"delta":{"content":null,"content":"z"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[1]},"delta":{"content":"c"}}]})",
      R"({"choices":[{"delta":{"content":"c"},"delta":{"tool_calls":{}}}]})",
      R"({"choices":[{"delta":{"tool_calls":false}}]})",
      R"({"choices":[{"delta":{"tool_calls":"x"}}]})",
      R"({"choices":[{"delta":{"tool_calls":null,"content":"ok"}}]})",
      R"({"choices":{"0":{"delta":{"content":"object choices"}}}})",
      R"({"choices":{"1":{"delta":{"content":"no"}}}})",
      R"({"choices":[[{"delta":{"content":"nested"}}]]})",
      R"({"choices":[{"delta":[{"content":"array delta"}]}]})",
      R"({"choices":[5,{"delta":{"content":"second"}}]})",
      R"({"choices":[{"x":{"delta":{"content":"deeper"}}}]})",
      R"({"delta":{"content":"top"}})",
      R"({"choices":[{"delta":{"content":"\u00e9\n\"q\""}}]})",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}]} )",
      R"({"choices":[{"delta":{"content":"x"}}]} x)",
      R"({"choices":[{"delta":{"content":"x"}}],})",
      R"([{"choices":[{"delta":{"content":"x"}}]}])",
      R"({"error":{"message":"quota"},"choices":[{"delta":{"content":"x"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"error":false})",
      R"({"choices":[{"delta":{"content":1e400}}]})",
      R"("text")",
      "",
  };
  StreamReader reader;
  for (const char* p : payloads) {
    auto fast = reader.read(p);
    auto tree = read_stream_payload_tree(p);
    ASSERT_EQ(fast.index(), tree.index()) << p;
    if (auto* d = std::get_if<StreamDelta>(&fast)) {
      EXPECT_EQ(d->text, std::get<StreamDelta>(tree).text) << p;
    }
    if (auto* e = std::get_if<EngineError>(&fast)) {
      EXPECT_EQ(*e, std::get<EngineError>(tree)) << p;
    }
  }
  // The nesting bound is the strict reader's: 127 levels read, 128 do not.
  auto nested = [](int depth) {
    return R"({"choices":[{"delta":{"content":"deep","x":)" + std::string(depth - 4, '[') + std::string(depth - 4, ']') +
           "}}]}";
  };
  for (int depth : {127, 128}) {
    auto fast = reader.read(nested(depth));
    auto tree = read_stream_payload_tree(nested(depth));
    EXPECT_EQ(fast.index(), tree.index()) << depth;
    EXPECT_EQ(std::holds_alternative<StreamDelta>(fast), depth == 127);
  }
}

}  // namespace
}  // namespace orv

