#include "acquisition/ODBCConnection.h"

#include <cstring>

#include "win32/CriticalSection.h"

#ifndef _WIN32
#include <dlfcn.h>

#include <clocale>
#include <mutex>
#include <string>

// The PostgreSQL driver and its client library set and query the process's locale while they
// connect, and the C library's answer is a name that the next change frees. Every caller in
// the process goes through here, one at a time, and gets a copy of its own that stays valid
// for its next few calls (a caller may keep one answer to restore it later), so that stations
// connect in parallel without a lock held across the network.
extern "C" char *setlocale(int category, const char *locale) __THROW
{
    using SetLocale = char *(*)(int, const char *);
    static const SetLocale next = reinterpret_cast<SetLocale>(dlsym(RTLD_NEXT, "setlocale"));
    static std::mutex lock;
    thread_local std::string answers[8];
    thread_local unsigned nNext = 0;
    if (next == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(lock);
    const char *answer = next(category, locale);
    if (answer == nullptr) {
        return nullptr;
    }
    std::string &copy = answers[nNext++ % 8];
    copy = answer;
    return &copy[0];
}
#endif

namespace {

using Tarnwick::Win32::CCriticalSection;
using Tarnwick::Win32::CCriticalSectionGuard;

// The driver manager fills process-wide state of its own, without a lock, while it makes or
// frees an environment: station threads do that one at a time. Connects, calls and
// disconnects stay parallel. Never destroyed: a station thread still ending may free its
// environment while the program's statics are torn down.
CCriticalSection &EnvironmentLock()
{
    static CCriticalSection *lock = new CCriticalSection;
    return *lock;
}

}  // namespace

CODBCConnection::CODBCConnection()
{
    CCriticalSectionGuard guard(EnvironmentLock());
    OdbcCalls.AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &henv);
    OdbcCalls.SetEnvAttr(henv, SQL_ATTR_ODBC_VERSION,
                         reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(SQL_OV_ODBC3)), 0);
    OdbcCalls.AllocHandle(SQL_HANDLE_DBC, henv, &hdbc);
}

CODBCConnection::~CODBCConnection()
{
    Disconnect();
    nLoginTimeout = 0;
    nConnectionTimeout = 0;
    bConnected = 0;
    nRowCount = 0;
}

bool CODBCConnection::Connect(const char *pszConnection)
{
    if (nConnectionTimeout > 0) {
        OdbcCalls.SetConnectAttr(
            hdbc, SQL_ATTR_CONNECTION_TIMEOUT,
            reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(nConnectionTimeout)), 0);
    }
    OdbcCalls.SetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT,
                             reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(nLoginTimeout)), 0);
    SQLCHAR szCompleted[260];
    SQLSMALLINT cbCompleted = 0;
    const SQLRETURN rc = OdbcCalls.DriverConnect(
        hdbc, nullptr, reinterpret_cast<SQLCHAR *>(const_cast<char *>(pszConnection)),
        static_cast<SQLSMALLINT>(std::strlen(pszConnection)), szCompleted,
        static_cast<SQLSMALLINT>(sizeof(szCompleted)), &cbCompleted, SQL_DRIVER_NOPROMPT);
    bConnected = (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) ? 1 : 0;
    return bConnected != 0;
}

void CODBCConnection::Disconnect()
{
    bConnected = 0;
    if (hdbc != SQL_NULL_HDBC) {
        OdbcCalls.Disconnect(hdbc);
        CCriticalSectionGuard guard(EnvironmentLock());
        OdbcCalls.FreeHandle(SQL_HANDLE_DBC, hdbc);
        OdbcCalls.FreeHandle(SQL_HANDLE_ENV, henv);
        hdbc = SQL_NULL_HDBC;
        henv = SQL_NULL_HENV;
    }
}
