"""The upstream call through the explicit proxy setting, against a real
tinyproxy: plain and tunnelled upstreams, proxy credentials, proxies that
refuse or are not there, and the environment's proxy variables, which never
count."""
import os

import pytest

import mock_upstream as mu
from conftest import ON_WINDOWS, chat, chat_body, error_text, free_port, run_shim, shim_path, wait_for
from tinyproxy_server import Tinyproxy

PASSWORD = "s3cret-pw"


@pytest.fixture(scope="module")
def proxy():
    p = Tinyproxy()
    yield p
    p.close()


@pytest.fixture(scope="module")
def auth_proxy():
    p = Tinyproxy([f"BasicAuth zelk {PASSWORD}"])
    yield p
    p.close()


@pytest.fixture(scope="module")
def refusing_proxy():
    p = Tinyproxy(["Deny 127.0.0.0/8"])
    yield p
    p.close()


def via(proxy_url):
    """How an upstream failure through the proxy begins, on every system."""
    return f"upstream request failed via proxy {proxy_url}: "


def test_http_upstream_goes_through_the_proxy_whatever_the_environment_says(mock, proxy, start_shim):
    mock.reset()
    shim = start_shim(env={"ZELK_SHIM_URL": mock.url(), "ZELK_SHIM_KEY": "sk-test-key", "ZELK_SHIM_PROXY": proxy.url(),
                           "NO_PROXY": "*", "no_proxy": "127.0.0.1", "HTTP_PROXY": f"http://127.0.0.1:{free_port()}"})
    assert chat(shim.port, timeout=40).json() == mu.CHAT_ANSWER
    mock.behaviour = mu.event_stream([b"data: a\n\n", b"data: b\n\n"])
    assert chat(shim.port, chat_body(True), timeout=40).body() == b"data: a\n\ndata: b\n\n"
    # Absolute-form requests, passed on by the proxy with its Via line.
    assert any(line.endswith(f" {mock.url()} HTTP/1.1") for line in proxy.requests())
    chats = [r for r in mock.requests if r.request_line.startswith("POST")]
    # tinyproxy pipes a kept connection on after its first request, so a
    # later one arrives as the client sent it, in absolute form, without Via.
    assert len(chats) == 2 and all("tinyproxy" in (r.header("Via") or "") or r.request_line.startswith("POST http://")
                                   for r in chats)
    assert mock.last().header("Authorization") == "Bearer sk-test-key"


def test_https_upstream_goes_through_a_connect_tunnel(tls_mock, tls_files, proxy, start_shim):
    tls_mock.reset()
    shim = start_shim(env={"ZELK_SHIM_URL": tls_mock.url(), "ZELK_SHIM_KEY": "sk-inside",
                           "SSL_CERT_FILE": tls_files[0], "ZELK_SHIM_PROXY": proxy.url()})
    r = chat(shim.port, timeout=40)
    assert f"CONNECT 127.0.0.1:{tls_mock.port} HTTP/1.1" in proxy.requests()
    if ON_WINDOWS:
        # WinHTTP trusts only the Windows store, which lacks the test
        # certificate: the tunnel is made, the handshake inside it fails.
        assert error_text(r, 502).startswith(via(proxy.url())) and tls_mock.requests == []
        return
    assert r.json() == mu.CHAT_ANSWER
    # The key went inside the tunnel: the request reached the upstream
    # untouched by the proxy, which adds Via to what it reads.
    assert tls_mock.last().header("Authorization") == "Bearer sk-inside"
    assert tls_mock.last().header("Via") is None


def test_proxy_credentials(mock, auth_proxy, start_shim):
    mock.reset()
    with_credentials = start_shim(env={"ZELK_SHIM_URL": mock.url(), "ZELK_SHIM_KEY": "k",
                                       "ZELK_SHIM_PROXY": auth_proxy.url(f"zelk:{PASSWORD}")})
    assert PASSWORD not in with_credentials.startup_line
    assert chat(with_credentials.port, timeout=40).json() == mu.CHAT_ANSWER
    assert "tinyproxy" in mock.last().header("Via")

    without = start_shim(env={"ZELK_SHIM_URL": mock.url(), "ZELK_SHIM_KEY": "k", "ZELK_SHIM_PROXY": auth_proxy.url()})
    mock.reset()
    for stream in (False, True):
        message = error_text(chat(without.port, chat_body(stream), timeout=40), 200 if stream else 502)
        # tinyproxy closes after its 407 without reading the body; WinHTTP,
        # which sends the body apart from the head, meets the reset first.
        assert message == f"upstream request failed: proxy {auth_proxy.url()} asks for credentials (407)" or (
            ON_WINDOWS and message.startswith(via(auth_proxy.url()))), message
    assert mock.requests == []


@pytest.mark.parametrize("stream", [False, True])
def test_refusing_and_unreachable_proxies_name_the_proxy(tls_mock, mock, refusing_proxy, start_shim, stream, tmp_path):
    tls_mock.reset()
    mock.reset()
    # A refused CONNECT, given the password that must show nowhere.
    log = str(tmp_path / "log")
    refused = start_shim(env={"ZELK_SHIM_URL": tls_mock.url(), "ZELK_SHIM_KEY": "k", "ZELK_SHIM_LOG": shim_path(log),
                              "ZELK_SHIM_PROXY": refusing_proxy.url(f"zelk:{PASSWORD}")})
    message = error_text(chat(refused.port, chat_body(stream), timeout=40), 200 if stream else 502)
    assert message.startswith(via(refusing_proxy.url())) and PASSWORD not in message, message
    assert refusing_proxy.url() in refused.startup_line and PASSWORD not in refused.startup_line
    assert wait_for(lambda: os.path.exists(log) and refusing_proxy.url() in open(log).read())
    assert PASSWORD not in open(log).read()
    # A refused tunnel carried no request: it was tried again (WinHTTP does not tell it apart).
    assert ON_WINDOWS or " attempts=3 " in open(log).read()
    # Nothing listens on the proxy's port.
    gone = f"http://127.0.0.2:{free_port()}"
    unreachable = start_shim(env={"ZELK_SHIM_URL": mock.url(), "ZELK_SHIM_KEY": "k", "ZELK_SHIM_PROXY": gone})
    assert error_text(chat(unreachable.port, chat_body(stream), timeout=40), 200 if stream else 502).startswith(via(gone))
    assert tls_mock.requests == [] and mock.requests == []


def test_environment_proxy_variables_are_never_used(mock, proxy, start_shim):
    mock.reset()
    seen = len(proxy.requests())
    shim = start_shim(env={"ZELK_SHIM_URL": mock.url(), "ZELK_SHIM_KEY": "k", **{
        name: proxy.url() for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}})
    assert chat(shim.port, timeout=40).json() == mu.CHAT_ANSWER
    assert mock.last().header("Via") is None and len(proxy.requests()) == seen


def test_unusable_proxy_setting_stops_start_up_without_showing_the_password():
    for value in ("socks5://127.0.0.1:1080", f"http://zelk:{PASSWORD}@127.0.0.1", f"http://zelk:{PASSWORD}@h:99999"):
        code, err = run_shim(["-p", "0"], {"ZELK_SHIM_PROXY": value})
        assert code == 2, err
        assert "ZELK_SHIM_PROXY" in err and PASSWORD not in err and err.count("\n") == 1, err
