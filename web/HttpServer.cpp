/*
 * Serves HTTP/1.x with Boost.Asio and Beast. Server binds, accepts each connection on its own
 * strand, admits it within total and per-address limits, and runs the io_context on two to four
 * threads. A Session reads only a request's header, waits for a turn from the Server's in-service
 * count, calls the handler, and writes either a whole reply or one pulled piece by piece from the
 * reply's producer, chunked for HTTP/1.1. After each answer it gives the turn back and then either
 * waits for the next request on the same connection or closes. Its destructor returns its
 * connection and address counts.
 */
#include "web/HttpServer.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The request line and the headers together; the parser refuses more while it reads.
constexpr size_t MaxHeaderBytes = 8192;
// What one read of a waiting connection takes at most.
constexpr size_t ReadPiece = 1024;

// Escapes only the quote and backslash; for example a"b becomes "a\"b".
std::string JsonString(const char *text)
{
    std::string out = "\"";
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\')
            out += '\\';
        out += *p;
    }
    return out + '"';
}

// The fields every answer carries, whole or streamed.
template <class Response>
void SetHeader(Response &r, const Reply &reply, bool keepAlive)
{
    // Handler headers are set after the content type, and set replaces a field, so a handler's own
    // Content-Type wins.
    r.set(http::field::content_type, reply.contentType);
    for (const auto &h : reply.headers)
        r.set(h.first, h.second);
    r.keep_alive(keepAlive);
}

class Server;

// Kept alive by the shared_ptr each pending handler captures as self; when the last one finishes,
// the Session and its socket are destroyed.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The buffer's maximum is a full header plus one read piece; a header that outgrows it ends in
    // buffer_overflow, answered with 431.
    Session(tcp::socket socket, Server &server, std::string address)
        : stream_(std::move(socket)),
          buffer_(MaxHeaderBytes + ReadPiece),
          server_(server),
          address_(std::move(address))
    {
    }
    ~Session();

    void Start() { WaitForRequest(); }

private:
    void WaitForRequest();
    void ReadHeader();
    void OnHeader(beast::error_code ec);
    void Serve();
    void Answer(Reply reply, bool keepAlive);
    void StreamHead(Reply reply);
    void StreamNext();
    void Done(bool keepAlive);
    void Leave();
    void Close();

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    // The parser and responses are rebuilt for each request and reset in Done.
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    std::optional<http::response<http::empty_body>> streamHead_;
    std::optional<http::response_serializer<http::empty_body>> streamWriter_;
    // Fills the string with the next piece and returns false once it has given its last.
    std::function<bool(std::string &)> producer_;
    std::string piece_;
    // chunked_ is true for HTTP/1.1 streaming. last_ is set once the producer reports no more.
    // first_ chooses the new-connection timeout over the idle one. head_ marks a HEAD request.
    bool chunked_ = false;
    bool last_ = false;
    bool first_ = true;
    bool head_ = false;
    bool keepAlive_ = false;
    bool holding_ = false;  // has a turn to be answered
    Server &server_;
    const std::string address_;
};

class Server final : public HttpServer {
public:
    // acceptor_ and retry_ are built on io_, which is declared before them and so already exists.
    Server(const HttpLimits &limits, Handler handler)
        : limits_(limits), handler_(std::move(handler)), acceptor_(io_), retry_(io_)
    {
    }
    ~Server() override { Shutdown(); }

    bool Listen(std::string &error)
    {
        beast::error_code ec;
        const asio::ip::address address = asio::ip::make_address(limits_.bind, ec);
        if (ec) {
            error = "bad address";
            return false;
        }
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(limits_.port));
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor_.bind(endpoint, ec);
        if (!ec)
            acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        Accept();
        // hardware_concurrency may return 0; min(4, 0) = 0 and then max(2, 0) = 2 threads, while 8
        // cores give 4.
        const unsigned cores = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
        for (unsigned i = 0; i < cores; ++i)
            threads_.emplace_back([this] { io_.run(); });
        return true;
    }

    void Stop() override { Shutdown(); }

    void Shutdown()
    {
        // exchange lets only the first of Stop and the destructor do the work.
        if (stopped_.exchange(true))
            return;
        asio::post(io_, [this] {
            beast::error_code ec;
            acceptor_.close(ec);
        });
        io_.stop();
        for (std::thread &t : threads_)
            if (t.joinable())
                t.join();
        beast::error_code ec;
        acceptor_.close(ec);
        std::deque<std::function<void()>> waiting;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The queued callbacks hold Sessions; destroying a Session calls Closed, which locks
            // mutex_, so they are swapped out and destroyed only after the lock is released.
            waiting.swap(waiting_);
        }
    }

    // A turn to be answered: `go` runs now or once a request in service is done.
    void Acquire(std::function<void()> go)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // At the limit, `go` waits in the queue and the count is not raised; Release later
            // hands it the turn.
            if (inService_ >= limits_.inService) {
                waiting_.push_back(std::move(go));
                return;
            }
            ++inService_;
        }
        go();
    }
    // Passes the turn straight to the next waiter without lowering inService_, so the count stays
    // the number of turns held. The waiter is posted to run on the io_context.
    void Release()
    {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting_.empty()) {
                --inService_;
                return;
            }
            next = std::move(waiting_.front());
            waiting_.pop_front();
        }
        asio::post(io_, std::move(next));
    }
    // Called from ~Session; an address whose count reaches zero is erased, so the map holds only
    // addresses with open connections.
    void Closed(const std::string &address)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
        auto it = perAddress_.find(address);
        if (it != perAddress_.end() && --it->second == 0)
            perAddress_.erase(it);
    }

    const HttpLimits &Limits() const { return limits_; }
    // Any exception from the handler becomes a JSON 500 answer, so one bad request does not end a
    // worker thread.
    Reply Handle(const std::string &method, const std::string &target)
    {
        try {
            return handler_(method, target);
        } catch (...) {
            return ErrorReply(500, "internal error");
        }
    }

private:
    void Accept()
    {
        // Each connection on a strand of its own: its stream's deadline timer completes on
        // another thread than its reads and writes otherwise.
        acceptor_.async_accept(asio::make_strand(io_),
                               [this](beast::error_code ec, tcp::socket socket) {
                                   // Once the acceptor is closed, accepting is not re-armed.
                                   if (ec == asio::error::operation_aborted || !acceptor_.is_open())
                                       return;
                                   if (ec) {
                                       // Out of descriptors, say: try again shortly rather than
                                       // spin.
                                       retry_.expires_after(std::chrono::milliseconds(50));
                                       // The retry timer waits 50 ms and then accepts again.
                                       retry_.async_wait([this](beast::error_code) { Accept(); });
                                       return;
                                   }
                                   Admit(std::move(socket));
                                   // Accepting is re-armed after each admitted socket.
                                   Accept();
                               });
    }

    void Admit(tcp::socket socket)
    {
        beast::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        // A peer already gone has no endpoint; its socket is dropped without being counted.
        if (ec)
            return;
        std::string address = peer.address().to_string();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // operator[] creates a 0 count for a new address, which is erased again if the
            // connection is refused.
            int &count = perAddress_[address];
            if (open_ >= limits_.openConnections || count >= limits_.perAddress) {
                if (count == 0)
                    perAddress_.erase(address);
                return;  // closed at once: its socket ends here
            }
            ++count;
            ++open_;
        }
        // no_delay sends small answers at once instead of holding them back.
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), *this, std::move(address))->Start();
    }

    const HttpLimits limits_;
    const Handler handler_;
    std::mutex mutex_;
    int inService_ = 0;
    int open_ = 0;
    std::map<std::string, int> perAddress_;
    std::deque<std::function<void()>> waiting_;
    std::atomic<bool> stopped_{false};
    // Destroyed before what the sessions it still holds touch on their way out.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_;
    std::vector<std::thread> threads_;
};

// Returns this connection's share of open_ and of its address count.
Session::~Session() { server_.Closed(address_); }

void Session::Leave()
{
    // holding_ makes sure each turn is released once, even when both Done and Close run.
    if (holding_) {
        holding_ = false;
        server_.Release();
    }
}

void Session::Close()
{
    // Gives up the turn first, so waiters go on even when a connection ends in mid-request.
    Leave();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
}

// The first byte of a request: `Timeout` for a new connection, the idle limit between
// requests. The request's own deadline starts with it.
void Session::WaitForRequest()
{
    // Bytes of a pipelined next request already in the buffer are parsed without waiting for more.
    if (buffer_.size() > 0)
        return ReadHeader();
    const HttpLimits &l = server_.Limits();
    stream_.expires_after(std::chrono::seconds(first_ ? l.timeoutSeconds : l.idleSeconds));
    // Reads at most ReadPiece bytes into the buffer, then commits what arrived.
    stream_.async_read_some(buffer_.prepare(ReadPiece),
                            [self = shared_from_this()](beast::error_code ec, size_t got) {
                                if (ec)
                                    return self->Close();
                                self->buffer_.commit(got);
                                self->ReadHeader();
                            });
}

void Session::ReadHeader()
{
    // A Beast parser serves one message, so each request gets a new one.
    parser_.emplace();
    parser_->header_limit(MaxHeaderBytes);
    parser_->body_limit(0);
    // The request deadline runs from its first byte to the end of its header.
    stream_.expires_after(std::chrono::seconds(server_.Limits().requestSeconds));
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void Session::OnHeader(beast::error_code ec)
{
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        // A new deadline for writing the 431, after which the connection closes.
        stream_.expires_after(std::chrono::seconds(server_.Limits().timeoutSeconds));
        return Answer(ErrorReply(431, "request header too large"), false);
    }
    if (ec) {
        // A request the parser refused gets its 400; a connection that went away or timed out
        // is closed.
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec.category() != beast::error_code(http::error::bad_method).category())
            return Close();
        return Answer(ErrorReply(400, "bad request"), false);
    }
    // A turn given by another connection's end comes on that connection's thread.
    server_.Acquire([self = shared_from_this()] {
        asio::dispatch(self->stream_.get_executor(), [self] { self->Serve(); });
    });
}

void Session::Serve()
{
    holding_ = true;
    const auto &request = parser_->get();
    const http::verb verb = request.method();
    head_ = verb == http::verb::head;
    // A body is either chunked or has a nonzero Content-Length.
    const bool hasBody =
        parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    // The body of any other method is never read, so the connection cannot go on.
    keepAlive_ = request.keep_alive() && !hasBody;
    Reply reply;
    if ((verb == http::verb::get || head_) && hasBody) {
        reply = ErrorReply(400, "no body is accepted with GET or HEAD");
    } else {
        // The handler sees HEAD as GET; Answer then leaves the body out.
        const std::string method = head_ ? "GET" : std::string(request.method_string());
        const std::string target(request.target());
        reply = server_.Handle(method, target);
    }
    // A streamed reply to HEAD goes to Answer, which sends its header without a Content-Length.
    if (reply.stream && !head_)
        return StreamHead(std::move(reply));
    Answer(std::move(reply), keepAlive_);
}

void Session::Answer(Reply reply, bool keepAlive)
{
    // After a 431 or a refused request, the header may be unparsed, so HTTP/1.1 is used.
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    response_.emplace(static_cast<http::status>(reply.status), version);
    auto &r = *response_;
    SetHeader(r, reply, keepAlive);
    // HEAD of a streamed answer: its length is not known beforehand, and a chunked mark would
    // send the end chunk as a body.
    if (!reply.stream) {
        r.content_length(reply.body.size());
        if (!head_)
            r.body() = std::move(reply.body);
    }
    stream_.expires_after(std::chrono::seconds(server_.Limits().timeoutSeconds));
    // The response lives in response_ until Done, since the write needs it to the end.
    http::async_write(stream_, r,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                          if (ec)
                              return self->Close();
                          self->Done(keepAlive);
                      });
}

void Session::Done(bool keepAlive)
{
    Leave();
    response_.reset();
    streamWriter_.reset();
    streamHead_.reset();
    producer_ = nullptr;
    parser_.reset();
    // Swapping with an empty string frees the piece's memory, which clear would keep.
    std::string().swap(piece_);
    if (!keepAlive)
        return Close();
    // Later waits on this connection use the idle limit.
    first_ = false;
    WaitForRequest();
}

void Session::StreamHead(Reply reply)
{
    const unsigned version = parser_->get().version();
    // HTTP/1.0 has no chunks, so the body ends when the connection closes.
    chunked_ = version >= 11;
    if (!chunked_)
        keepAlive_ = false;  // the end of the body is the end of the connection
    streamHead_.emplace(static_cast<http::status>(reply.status), version);
    auto &h = *streamHead_;
    SetHeader(h, reply, keepAlive_);
    h.chunked(chunked_);
    producer_ = std::move(reply.stream);
    last_ = false;
    // The serializer refers to streamHead_; both live until Done.
    streamWriter_.emplace(h);
    stream_.expires_after(std::chrono::seconds(server_.Limits().timeoutSeconds));
    http::async_write_header(stream_, *streamWriter_,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec)
                                     return self->Close();
                                 self->StreamNext();
                             });
}

void Session::StreamNext()
{
    auto next = [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec)
            return self->Close();
        if (self->last_) {
            return self->Done(self->keepAlive_);
        }
        self->StreamNext();
    };
    piece_.clear();
    bool more = true;
    try {
        // Empty pieces are skipped while more is coming, because an empty chunk would end a
        // chunked body.
        while (more && piece_.empty())
            more = producer_(piece_);
    } catch (...) {
        // Cut short: the client sees a body without its end.
        return Close();
    }
    last_ = !more;
    stream_.expires_after(std::chrono::seconds(server_.Limits().timeoutSeconds));
    if (!chunked_) {
        // Without chunks, an empty final piece means the body is done and the connection closes.
        if (piece_.empty())
            return Done(false);
        return asio::async_write(stream_, asio::buffer(piece_), next);
    }
    if (piece_.empty())
        return asio::async_write(stream_, http::make_chunk_last(), next);
    // If this is the last piece, the end chunk follows it. For example, "abc" with false sends
    // "3\r\nabc\r\n" and then "0\r\n\r\n".
    asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)),
                      [self = shared_from_this(), next](beast::error_code ec, size_t n) {
                          if (ec || !self->last_)
                              return next(ec, n);
                          asio::async_write(self->stream_, http::make_chunk_last(), next);
                      });
}

}  // namespace

// For example, ErrorReply(404, "not found") has the body {"error":"not found"}.
Reply ErrorReply(int status, const char *message)
{
    Reply r;
    r.status = status;
    r.body = "{\"error\":" + JsonString(message) + "}";
    return r;
}

// On failure it returns null with `error` set. Destroying the server there runs Shutdown with no
// threads started.
std::unique_ptr<HttpServer> StartHttp(const HttpLimits &limits, Handler handler, std::string &error)
{
    auto server = std::make_unique<Server>(limits, std::move(handler));
    if (!server->Listen(error))
        return nullptr;
    return server;
}

}  // namespace web
