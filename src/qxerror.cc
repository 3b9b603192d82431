/*
 * Pairs numeric error codes with default English texts and fills in an error's description from
 * them. The constructor and setErrorCode both use the caller's text if it is not empty; otherwise
 * they ask defaultDescription, which looks the code up in one table shared by the whole process.
 * That table is built on the first request and only read afterwards, so lookups take no lock. A
 * code without a row can still be stored and simply gets an empty text.
 */
#include "src/qxerror.h"

namespace quorvix {

// When several threads make the first call at once, the language has one build the table while the
// others wait. Codes must be unique: std::map keeps the first row for a code and silently drops a
// later one. Texts need not be, as 603 and 703 show, so tell errors apart by code.
const std::map<int, std::string>& defaultErrorDescriptions() {
  // Function-local so errors made during static initialisation elsewhere
  // still find the table built; never destroyed, so threads still running
  // at exit find it too.
  static const std::map<int, std::string>* table = new std::map<int, std::string>{
      {0, "No error"},
      {1, "General error"},
      {2, "Network isn't avaliable"},
      {3, "Database operation failed"},
      {100, "Appkey is invalid"},
      {101, "Username is illegal"},
      {102, "Password is illegal"},
      {103, "URL is invalid"},
      {104, "Token is illegal"},
      {108, "Token expired"},
      {110, "Invalid param"},
      {111, "Unsupported operation"},
      {200, "Same User is already login"},
      {201, "User is not login"},
      {202, "Username or password is wrong"},
      {203, "User already exist"},
      {204, "User dosn't exist"},
      {205, "Illegal argument"},
      {206, "User logged into another device"},
      {207, "User was removed from server"},
      {208, "Registration failed."},
      {209, "Update push configuration failed"},
      {210, "User has no right for this operation"},
      {211, "Bind device token failed"},
      {212, "Unbind device token failed"},
      {213, "User login another device"},
      {214, "User login on too many devices"},
      {215, "User muted"},
      {216, "User has changed the password"},
      {217, "User was kicked by other device"},
      {218, "Another User is already login"},
      {219, "User muted by admin"},
      {220, "User device different with last login, need login again"},
      {221, "User is not your friend, can not send message"},
      {300, "Server is not reachable"},
      {301, "Server response timeout"},
      {302, "Server is busy"},
      {303, "Unknown server error"},
      {304, "Can't get server configs"},
      {305, "Serving is disabled"},
      {306, "Server transfer decryption failed"},
      {400, "File is not found."},
      {401, "File is invalid"},
      {402, "File uploading failure"},
      {403, "File downloading failure"},
      {404, "Delete File failure"},
      {405, "File too large"},
      {500, "Message is invalid"},
      {501, "Message includes illegal content"},
      {504, "Send recall for message over the time limit"},
      {505, "Service is not enabled"},
      {507, "Not in group or chatroom white list"},
      {508, "Message blocked by external logic"},
      {509, "Message current limiting"},
      {600, "Group id is invalid"},
      {601, "User already joined the group"},
      {602, "User has not joined the group"},
      {603, "User has no permission for this operation"},
      {604, "Reach the max group capacity"},
      {605, "get group share file invalidate id"},
      {606, "Object does not exist"},
      {607, "Group is disabled"},
      {608, "Group name Violation"},
      {700, "Chat room id is invalid"},
      {701, "User already joined the chat room"},
      {702, "User has not joined the chat room"},
      {703, "User has no permission for this operation"},
      {704, "Reach the max chat room capacity"},
      {705, "Chat room does not exist"},
      {800, "Call id is invalid"},
      {801, "Calling in progress"},
      {802, "Remote user is offline"},
      {803, "Establish connection failed"},
      {804, "Invalid camera index"},
      {805, "Call cancel operation"},
      {806, "Call permission denied"},
      {807, "Call not joined"},
      {808, "Call join failed"},
      {809, "Call create failed"},
      {810, "Call unsub failed"},
      {816, "conference room not exist"},
      {823, "Call speakers is full"},
      {900, "Userinfo users exceed"},
      {901, "userinfo datalength exceed"},
      {1000, "Add contact faild"},
      {1001, "Number of inviter's contact max"},
      {1002, "Number of invitee's contact max"},
      {1100, "Presence param length exceed"},
      {1110, "Translate param error"},
      {1111, "Translate service not enabled"},
      {1112, "Translate usage out of limit"},
      {1113, "Translate message fail"},
      {1200, "Moderation failed"},
      {1299, "Third party service failed"},
      {1400, "Chat thread does not exist"},
      {1401, "Chat thread's id is exist"},
      {1402, "The message id for creating a thread is invalid"},
  };
  return *table;
}

// Binding this reference builds the table during static initialisation at the latest. Until this
// line has run the reference itself is not bound, so initialisers in other source files must call
// the function instead.
const std::map<int, std::string>& g_defaultErrorDescriptions = defaultErrorDescriptions();

std::string QXError::defaultDescription(int code) {
  const auto& table = defaultErrorDescriptions();
  // Uses find() rather than operator[], since the table is const and asking for an unknown code
  // must not add a row.
  auto it = table.find(code);
  return it == table.end() ? std::string() : it->second;
}

// Unlike setErrorCode, this stores a negative code as given. QXError(0) and QXError(0, "") both
// read "No error", because an empty text asks for the default.
QXError::QXError(int code, const std::string& description)
    : mErrorCode(code), mDescription(description.empty() ? defaultDescription(code) : description) {}

void QXError::setErrorCode(int code, const std::string& description) {
  if (code < 0) {
    return;
  }
  // Both fields change together, so no earlier text outlives its code: after 304 and then 300 with
  // empty texts, the description is "Server is not reachable". 0 is accepted and turns the error
  // back into a success.
  mErrorCode = code;
  mDescription = description.empty() ? defaultDescription(code) : description;
}

}  // namespace quorvix
