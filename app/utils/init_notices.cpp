/*
 * Keeps start-up notices in one process-wide list that take() empties.
 */
#include "app/utils/init_notices.hpp"

#include <utility>

#include "matrix/api/utils/logs.hpp"

namespace tandrel::app {

InitNotices& InitNotices::instance() {
  static InitNotices notices;
  return notices;
}

void InitNotices::add(InitNotice notice) {
  matrix::Logs::instance().i("Start-up notice: " + notice.title);
  pending_.push_back(std::move(notice));
  // Emitted once the notice is stored, so a listener may call take() right away.
  added_.emit();
}

std::vector<InitNotice> InitNotices::take() { return std::exchange(pending_, {}); }

}  // namespace tandrel::app
