/*
 * Lets handlers read request values without handling absence themselves, and builds their replies,
 * turning JSON into body text at construction.
 */
#include "companion/http/api_exchange.h"

#include "companion/core/json_member.h"

namespace companion {

std::string Request::param(std::string_view name) const {
  auto found = query.find(std::string(name));
  // A name mapped to an empty list also reads as "", so front() is never called on one.
  return found == query.end() || found->second.empty() ? "" : found->second.front();
}

std::string Request::text(std::string_view name, std::string_view fallback) const {
  return member_text(body, name, fallback);
}

Reply::Reply(const OrderedJson& answer) : body(compact_json(answer)) {}

Reply::Reply(const Json& answer) : body(compact_json(answer)) {}

Reply Reply::bytes(std::string body, std::string content_type) {
  Reply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

}  // namespace companion
