/*
 * Repeats one request until the server accepts it, moving through loading, waitForUser, done and
 * fail. run() makes an attempt and sorts its outcome; refused() turns a refusal into the session,
 * params and next stages, and completeStage() starts the next run from there. Once done or fail is
 * reached, ended() keeps later calls and late answers from changing the run.
 */
#include "matrix/src/utils/uia_request.hpp"

#include <algorithm>
#include <set>

#include "matrix/api/utils/logs.hpp"

namespace matrix {

using tandrel::async::Future;

std::string toString(UiaRequestState state) {
  switch (state) {
    case UiaRequestState::loading:
      return "UiaRequestState.loading";
    case UiaRequestState::done:
      return "UiaRequestState.done";
    case UiaRequestState::fail:
      return "UiaRequestState.fail";
    case UiaRequestState::waitForUser:
      return "UiaRequestState.waitForUser";
  }
  return "UiaRequestState.?";
}

Future<void> UiaRequest::completeStage(Auth auth) {
  if (ended()) co_return;
  co_await run(std::move(auth));
}

void UiaRequest::cancel(std::exception_ptr error) {
  if (ended()) return;
  // Set before the state changes, because a listener told of the failure reads error() at once.
  error_ =
      error ? std::move(error) : std::make_exception_ptr(Exception("Request has been canceled"));
  setState(UiaRequestState::fail);
}

Future<bool> UiaRequest::run(Auth auth) {
  // The run keeps its request alive while the server is asked.
  const auto self = shared_from_this();
  // The first run is already loading, so this announces only on later runs.
  setState(UiaRequestState::loading);
  // Kept rather than handled in the catch, so the check for an ended run comes first for both
  // outcomes.
  std::exception_ptr failure;
  try {
    co_await attempt(std::move(auth));
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancelled meanwhile: the late answer changes nothing.
  if (ended()) co_return false;
  if (!failure) {
    setState(UiaRequestState::done);
    co_return true;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const MatrixException& refusal) {
    refused(refusal, failure);
  } catch (const std::exception&) {
    error_ = failure;
    setState(UiaRequestState::fail);
  } catch (...) {
    error_ = std::make_exception_ptr(Exception(describeException(failure)));
    setState(UiaRequestState::fail);
  }
  // Still loading means refused() found a stage to offer.
  if (state_ == UiaRequestState::loading) setState(UiaRequestState::waitForUser);
  co_return false;
}

void UiaRequest::refused(const MatrixException& refusal, std::exception_ptr error) {
  const auto session = refusal.session();
  if (!session) {
    error_ = std::move(error);
    setState(UiaRequestState::fail);
    return;
  }
  if (!session_) session_ = session;
  const auto completed = refusal.completedAuthenticationFlows();
  const auto flows = refusal.authenticationFlows().value_or(std::vector<AuthenticationFlow>{});
  params_ = refusal.authenticationParams().value_or(nlohmann::json::object());
  nextStages_ = getNextStages(flows, completed);
  // With no stage left to offer, the refusal itself becomes the error.
  if (nextStages_.empty()) {
    error_ = std::move(error);
    setState(UiaRequestState::fail);
  }
}

// Flows [a, b] and [a, c] with [a] completed give [b, c].
std::vector<std::string> UiaRequest::getNextStages(const std::vector<AuthenticationFlow>& flows,
                                                   const std::vector<std::string>& completed) {
  std::vector<std::string> next;
  for (const auto& flow : flows) {
    // Also keeps the iterator below within the flow's stages.
    if (flow.stages.size() < completed.size()) continue;
    const std::set<std::string> done(flow.stages.begin(),
                                     flow.stages.begin() + static_cast<long>(completed.size()));
    const bool matches = std::all_of(completed.begin(), completed.end(),
                                     [&](const auto& stage) { return done.contains(stage); });
    if (!matches || flow.stages.size() == completed.size()) continue;
    const auto& stage = flow.stages[completed.size()];
    if (std::find(next.begin(), next.end(), stage) == next.end()) next.push_back(stage);
  }
  return next;
}

void UiaRequest::setState(UiaRequestState state) {
  if (state == state_) return;
  // Stored before announcing, so a listener sees the new state.
  state_ = state;
  announce(state);
}

}  // namespace matrix
