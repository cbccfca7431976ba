"""Behaviour kept on purpose for compatibility (QUIRKS.md) that no other test pins."""
from test_answers import answer

import plovan.sdk._sdk as sdk


def test_a_response_shows_its_result_object_as_a_python_reference(testing):
    r = answer(testing, '{"DigitalState":{"digital_data":1,"digital_mask":3}}')
    assert repr(r).endswith(f"response_data: Some(Py({id(r.response_data):#x})) }}")
