"""URL commands written as "xx--" labels in front of the host."""

import socket

from conftest import curl


def raw_request(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nConnection: close\r\n\r\n" % target.encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return data


def test_template_command_answers_with_the_named_page(proxy):
    # The host behind the labels is never contacted: .invalid does not
    # resolve. curl refuses "[" in a host name, so the request is written out.
    head, _, body = raw_request(
        proxy.port, "http://xx--template[blocked].example.invalid/a").partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), head
    assert b"X-Template: blocked" in head
    assert b"is blocked" in body

    r = curl(proxy.port, "-D", "-", "http://xx--template.example.invalid/a")
    assert b"X-Template: unknown" in r.stdout


def test_commands_in_the_referer_are_carried_into_the_url(proxy, origin):
    host = origin.url.split("://", 1)[1]
    r = curl(proxy.port, "-D", "-", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
             "-H", f"Referer: http://xx--raw.{host}/page", f"{origin.url}/other")
    code, _, location = r.stdout.decode().rpartition("\n")[2].partition(" ")
    assert code == "302", r.stdout
    assert location == f"http://xx--raw.{host}/other"
