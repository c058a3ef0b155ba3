/*
 * Builds, once, the table of driver-manager calls that OdbcCalls starts from. Each entry is a
 * capture-free lambda, which converts to a plain function pointer and passes its arguments
 * unchanged to the ODBC function of the same role. The static local is initialized on the first
 * call, thread-safe since C++11, and the same object is returned on every later call, so a test
 * can restore an entry from it after replacing one in OdbcCalls.
 */
#include "acquisition/Odbc.h"

// Adapters from the table's signatures to the driver manager's, whose exact parameter types
// differ a little between the Windows and unixODBC headers.
const OdbcApi &DriverManagerApi()
{
    // Aggregate initialization is positional: each lambda fills the member in the order OdbcApi
    // declares them, so an entry added to or moved within the struct must be added or moved here
    // in the same place.
    static const OdbcApi api = {
        [](SQLSMALLINT type, SQLHANDLE input, SQLHANDLE *output) {
            return SQLAllocHandle(type, input, output);
        },
        [](SQLHENV henv, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
            return SQLSetEnvAttr(henv, attribute, value, length);
        },
        [](SQLHDBC hdbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
            return SQLSetConnectAttr(hdbc, attribute, value, length);
        },
        [](SQLHDBC hdbc, SQLHWND hwnd, SQLCHAR *in, SQLSMALLINT inLength, SQLCHAR *out,
           SQLSMALLINT outMax, SQLSMALLINT *outLength, SQLUSMALLINT completion) {
            return SQLDriverConnect(hdbc, hwnd, in, inLength, out, outMax, outLength, completion);
        },
        [](SQLHDBC hdbc) { return SQLDisconnect(hdbc); },
        [](SQLSMALLINT type, SQLHANDLE handle) { return SQLFreeHandle(type, handle); },
        [](SQLHDBC hdbc, SQLUSMALLINT option, SQLULEN value) {
            return SQLSetConnectOption(hdbc, option, value);
        },
        [](SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR *state,
           SQLINTEGER *native, SQLCHAR *message, SQLSMALLINT messageMax,
           SQLSMALLINT *messageLength) {
            return SQLGetDiagRec(type, handle, record, state, native, message, messageMax,
                                 messageLength);
        },
        [](SQLHENV henv, SQLHDBC hdbc, SQLHSTMT hstmt, SQLCHAR *state, SQLINTEGER *native,
           SQLCHAR *message, SQLSMALLINT messageMax, SQLSMALLINT *messageLength) {
            return SQLError(henv, hdbc, hstmt, state, native, message, messageMax, messageLength);
        },
        [](SQLHDBC hdbc, SQLHSTMT *hstmt) { return SQLAllocStmt(hdbc, hstmt); },
        [](SQLHSTMT hstmt, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
           SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT decimalDigits, SQLPOINTER value,
           SQLLEN bufferLength, SQLLEN *indicator) {
            return SQLBindParameter(hstmt, number, ioType, cType, sqlType, columnSize,
                                    decimalDigits, value, bufferLength, indicator);
        },
        [](SQLHSTMT hstmt, SQLCHAR *text, SQLINTEGER length) {
            return SQLExecDirect(hstmt, text, length);
        },
        [](SQLHSTMT hstmt, SQLUSMALLINT option) { return SQLFreeStmt(hstmt, option); },
        [](SQLHSTMT hstmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
            return SQLSetStmtAttr(hstmt, attribute, value, length);
        },
        [](SQLHSTMT hstmt) { return SQLCancel(hstmt); },
        [](SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
            return SQLEndTran(type, handle, completion);
        },
        [](SQLHSTMT hstmt, SQLCHAR *text, SQLINTEGER length) {
            return SQLPrepare(hstmt, text, length);
        },
        [](SQLHSTMT hstmt) { return SQLExecute(hstmt); },
    };
    return api;
}

// Copied from the table during static initialization, so OdbcCalls holds the driver manager's
// functions before main runs; tests overwrite members of this copy, never the table
// DriverManagerApi returns.
OdbcApi OdbcCalls = DriverManagerApi();
