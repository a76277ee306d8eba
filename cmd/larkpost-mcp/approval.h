// The principal's approval of a payment above his threshold, asked of the
// host's user as a form with one box to tick. The approval happens outside
// the model: nothing the agent reads or writes can give it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "client/wallet/service.h"
#include "internal/mcp/server.h"

namespace larkpost::cmd {

// The question's text: what the payment is, who asked and why, and what the
// limits leave. purpose says which tool asked and for what.
std::string ApprovalMessage(const cashu::wallet::ApprovalNeeded& payment, std::string_view purpose,
                            std::chrono::seconds timeout);

// An Approval that puts each payment above the threshold to req's client.
// Only an answer of "accept" with the box ticked approves; any other outcome
// is a refusal whose text tells the agent the principal's ways to pay.
client::wallet::Approval AskPrincipal(const mcp::CallRequest& req, std::string purpose, std::chrono::seconds timeout);

// For send_email: the recipients and the subject, and nothing of the text.
std::string SendPurpose(const std::vector<std::string>& to, std::string_view subject);

}  // namespace larkpost::cmd
