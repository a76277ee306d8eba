// Spending limits: per payment, and over a sliding 24-hour window; and the
// threshold above which a payment waits for the principal's approval.
#include "client/cashu/wallet/wallet.h"

namespace larkpost::cashu::wallet {

using base::Error;
using base::ErrorKind;

namespace {

constexpr int64_t kDay = 24 * 60 * 60;

base::Status refuse(std::string msg)
{
    Error e = Error::WithPayload(ErrorKind::Refused, msg, LimitError{msg});
    return base::Fail(std::move(e));
}

}  // namespace

bool FitsDay(uint64_t spent, uint64_t cost, uint64_t per_day) { return spent <= per_day && cost <= per_day - spent; }

void Wallet::bookSpend(uint64_t sats)
{
    if (!m_state.Spends) m_state.Spends.emplace();
    m_state.Spends->push_back(Spend{now(), sats});
}

uint64_t Wallet::SpentToday()
{
    if (!m_state.Spends) return 0;
    const int64_t cutoff = now() - kDay;
    std::erase_if(*m_state.Spends, [&](const Spend& s) { return s.At < cutoff; });
    uint64_t spent = 0;
    for (const auto& s : *m_state.Spends) spent = AddSats(spent, s.Sats);
    return spent;
}

uint64_t Wallet::usedToday()
{
    // A payment the mint has not finished may still go out in full: until
    // Settle books what it cost, its inputs count as spent, or payments left
    // pending could together pass the daily limit.
    uint64_t spent = SpentToday();
    for (const auto& [key, proofs] : m_state.Proofs) {
        if (SplitPending(key)) spent = AddSats(spent, Sum(proofs));
    }
    return spent;
}

const ApprovalNeeded* AsApprovalNeeded(const Error& err) { return base::FindPayload<ApprovalNeeded>(err); }

base::Status Wallet::CheckApproval(const ApprovalNeeded& terms, uint64_t approved)
{
    const std::optional<uint64_t> threshold = m_state.Limits.ConfirmAbove;
    if (!threshold || terms.Cost <= *threshold || terms.Cost <= approved) return {};
    ApprovalNeeded need = terms;
    need.Threshold = *threshold;
    need.PerPayment = m_state.Limits.PerPayment;
    const uint64_t used = usedToday();
    need.LeftToday = used < m_state.Limits.PerDay ? m_state.Limits.PerDay - used : 0;
    std::string msg = "payment of " + std::to_string(terms.Cost) + " sats is above the " +
                      std::to_string(*threshold) + "-sat threshold of payments the principal approves";
    if (approved != 0) msg += " (approved up to " + std::to_string(approved) + " sats: the cost rose since)";
    return base::Fail(Error::WithPayload(ErrorKind::Refused, std::move(msg), std::move(need)));
}

base::Status Wallet::CheckLimits(uint64_t cost)
{
    if (m_state.Limits.PerPayment < cost) {
        return refuse("payment of " + std::to_string(cost) + " sats exceeds the per-payment limit of " +
                      std::to_string(m_state.Limits.PerPayment) +
                      " sats (the wallet owner can raise it with: larkpost wallet limits)");
    }
    const uint64_t spent = usedToday();
    if (FitsDay(spent, cost, m_state.Limits.PerDay)) return {};
    return refuse("payment of " + std::to_string(cost) + " sats would exceed the daily limit of " +
                  std::to_string(m_state.Limits.PerDay) + " sats (" + std::to_string(spent) +
                  " used in the last 24 h)");
}

}  // namespace larkpost::cashu::wallet
