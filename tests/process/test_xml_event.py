"""The control command "EVT": an XML element posts an event, with the answers a script sees."""

import pytest

from ipc_client import ask

UP = "IPC available at /tmp/vedizuda"


@pytest.mark.parametrize("request_text, answer", [
    ("EVT,<a", "ERROR:XML load failed"),
    ("EVT", "ERROR:XML load failed"),
    ("EVT,", "ERROR:XML load failed"),
    ("EVT,<!-- no element -->", "ERROR:XML load failed"),
    ('EVT,<?xml version="1.0"?>', "ERROR:XML load failed"),
    ('EVT,<QualifiedAddressPayload eventId="34"/>', "ERROR: event id not allowed"),
    ('EVT,<StringPayload eventId="91" string="VERSION"/>', "ERROR: event id not allowed"),
    ('EVT,<Anything eventId="32"/>', "ERROR: event id not allowed"),
    ('evt,<Anything eventId="88"/>', "OK"),
    ('EVT,<StringPayload eventId="87" string="a,b,c"/>', "OK"),
    # Payloads of the wrong class for their id are dropped by the receiver.
    ('EVT,<StringPayload eventId="29" string="not an exit request"/>', "OK"),
    ('EVT,<StringPayload eventId="28" string="not a message box"/>', "OK"),
    ('EVT,<AppExitRequestPayload eventId="29"/>', "OK"),
    ('EVT,<QualifiedAddressPayload eventId="83"/>', "ERROR: event id not allowed"),
])
def test_evt_answers_and_the_client_stays_up(sandbox, request_text, answer):
    proc = sandbox.start_client("-c", "/tmp/c.ini", wait_for=UP)
    assert ask(sandbox, request_text) == answer
    # Neither a refused id (34 would end the client) nor a mismatched payload stops it.
    assert ask(sandbox, "VERSION") == "5.4.9"
    assert proc.poll() is None
    proc.terminate()
    assert proc.wait(timeout=15) == 0

