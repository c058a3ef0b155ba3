// The library's own limit for the web face: a bare server on Boost.Beast and Asio, on as many
// threads as the web face, answering every request of a keep-alive connection with one
// prepared body. Prints its port and serves until killed.
//   pelmora-bare-http [-p PORT] [--bytes N]
#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// One keep-alive connection. Read and Write call each other from their handlers, each holding a
// shared_ptr, so the object lives while an operation is pending. It is freed once a read or write
// fails.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, const std::string &body)
        : stream_(std::move(socket)), body_(body)
    {
    }
    void Read()
    {
        // Reset before each read so nothing of the previous request remains in the message.
        request_ = {};
        http::async_read(stream_, buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (!ec)
                                 self->Write();
                         });
    }

private:
    void Write()
    {
        // Answers in the request's HTTP version and keeps the connection open as the client asked;
        // prepare_payload sets Content-Length from the body.
        response_ = http::response<http::string_body>(http::status::ok, request_.version());
        response_.set(http::field::content_type, "application/json; charset=utf-8");
        response_.body() = body_;
        response_.keep_alive(request_.keep_alive());
        response_.prepare_payload();
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (!ec)
                                  self->Read();
                          });
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::empty_body> request_;
    http::response<http::string_body> response_;
    // Refers to main's string, which outlives every connection because io.run never returns while
    // Accept keeps re-arming.
    const std::string &body_;
};

void Accept(tcp::acceptor &acceptor, const std::string &body)
{
    acceptor.async_accept([&acceptor, &body](beast::error_code ec, tcp::socket socket) {
        if (!ec) {
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Connection>(std::move(socket), body)->Read();
        }
        // Re-armed after every accept, failed or not, so listening never stops; a no_delay error
        // is ignored.
        Accept(acceptor, body);
    });
}

}  // namespace

int main(int argc, char **argv)
{
    CLI::App app{"A bare HTTP server on Boost.Beast answering one prepared body"};
    unsigned short port = 0;
    size_t bytes = 3000;
    app.add_option("-p,--port", port);
    app.add_option("--bytes", bytes, "the body's size");
    CLI11_PARSE(app, argc, argv);
    const std::string body(bytes, 'x');
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // With port 0 the system picks one; the bound port is printed and flushed so a driving script
    // can read it.
    std::printf("%u\n", unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    Accept(acceptor, body);
    // As many threads as the web face runs.
    const unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i)
        pool.emplace_back([&io] { io.run(); });
    io.run();
    for (std::thread &t : pool)
        t.join();
    return 0;
}
