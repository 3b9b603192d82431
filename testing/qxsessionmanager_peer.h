#ifndef QUORVIX_TESTING_QXSESSIONMANAGER_PEER_H_
#define QUORVIX_TESTING_QXSESSIONMANAGER_PEER_H_

#include <mutex>
#include <string>

#include "src/qxsessionmanager.h"

namespace quorvix {

// Reaches into a session's login so tests can stand in the moment between a manual login's
// answer and its taking the session over.
class QXSessionManagerPeer {
 public:
  // Held, a login that has its answer cannot take the session over; the holder's own
  // calls into the session still can take it (the mutex is recursive).
  static std::recursive_mutex& loginStateMutex(QXSessionManager& session) { return session.mLoginStateMutex; }
  // Answers the user's pending login wait as an answered provision does.
  static bool answerLogin(QXSessionManager& session, const std::string& user) {
    return session.mLoginWaits->notify(user, 0);
  }
};

}  // namespace quorvix

#endif  // QUORVIX_TESTING_QXSESSIONMANAGER_PEER_H_
