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

TEST(SseSplitter, JoinsLinesAcrossChunksAndKeepsOnlyDataPayloads) {
  SseSplitter splitter;
  auto first = splitter.feed("event: message\r\nid: 7\r\n: comment\r\ndata: {\"a\"");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = splitter.feed(":1}\r\n\r\ndata:[DONE]\r\r\ndata:   x\ndata:\ndata: one\ndata: two\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<std::string>{R"({"a":1})", "[DONE]", "x", "", "one", "two"}));
  EXPECT_EQ(splitter.buffered(), 0u);
}

TEST(SseSplitter, TheUnfinishedLineBound) {
  constexpr std::size_t mib = 1'048'576;
  {
    SseSplitter splitter;
    auto at_bound = splitter.feed(std::string(mib, 'x'));
    ASSERT_TRUE(at_bound);  // exactly 1 MiB still waits
    auto finished = splitter.feed("\ndata: ok\n");
    ASSERT_TRUE(finished);
    EXPECT_EQ(*finished, std::vector<std::string>{"ok"});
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
    auto long_line = splitter.feed("data: 0123456789\n");
    ASSERT_TRUE(long_line);
    EXPECT_EQ(*long_line, std::vector<std::string>{"0123456789"});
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

}  // namespace
}  // namespace orv
