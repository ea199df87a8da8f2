// An Agent Client Protocol agent on the SDK for the odd cases a real agent
// rarely shows. Usage: node sdk_agent.mjs SCENARIO
//   permission   asks permission for a tool before answering
//   read-file    asks the client to read a file
//   orphan       reports a tool_call_update without a tool_call first
//   text         answers in two text chunks (set_model stays the SDK's own)
import { Readable, Writable } from "node:stream";
import { agent, ndJsonStream } from "@agentclientprotocol/sdk";

const scenario = process.argv[2];
const chunk = (sessionId, text) => ({ sessionId, update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } });
agent()
  .onRequest("initialize", () => ({ protocolVersion: 1, agentCapabilities: {}, authMethods: [] }))
  .onRequest("session/new", () => ({ sessionId: "sdk-session" }))
  .onRequest("session/prompt", async ({ params, client: cx }) => {
    const id = params.sessionId;
    if (scenario === "permission") {
      const answer = await cx.request("session/request_permission", {
        sessionId: id, toolCall: { toolCallId: "t1", title: "touch a file" },
        options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }],
      });
      await cx.notify("session/update", chunk(id, `permission: ${answer.outcome.outcome}`));
    } else if (scenario === "read-file") {
      await cx.request("fs/read_text_file", { sessionId: id, path: "/etc/hostname" });
      await cx.notify("session/update", chunk(id, "read it"));
    } else if (scenario === "orphan") {
      await cx.notify("session/update", { sessionId: id, update: { sessionUpdate: "tool_call_update", toolCallId: "t9", status: "completed" } });
    }
    await cx.notify("session/update", chunk(id, "Hello from "));
    await cx.notify("session/update", chunk(id, "the SDK"));
    return { stopReason: "end_turn" };
  })
  .connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
