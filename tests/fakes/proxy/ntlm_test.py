"""The proxy's NTLM side against published values: MD4's test suite and the NTLMv2 worked example."""

import struct
import unittest

from proxy import ntlm

SERVER_CHALLENGE = bytes.fromhex("0123456789abcdef")
CLIENT_CHALLENGE = b"\xaa" * 8


def example_info():
    return ntlm.av_pair(2, "Domain") + ntlm.av_pair(1, "Server") + struct.pack("<HH", 0, 0)


class Md4Test(unittest.TestCase):
    def test_published_digests(self):
        cases = {
            b"": "31d6cfe0d16ae931b73c59d7e0c089c0",
            b"a": "bde52cb31de33e46245e05fbdbd6fb24",
            b"abc": "a448017aaf21d8525fc10ae87aa6729d",
            b"message digest": "d9130a8164549fe818874806e1c7014b",
            b"abcdefghijklmnopqrstuvwxyz": "d79e1c308aa5bbcdeea8ed63df412da9",
            b"1234567890" * 8: "e33b4ddc9c38f2199c3e7b164fcc0536",
        }
        for data, digest in cases.items():
            self.assertEqual(ntlm.md4(data).hex(), digest, data)

    def test_lengths_around_the_padding_boundary(self):
        # 55, 56 and 64 bytes change how many blocks the padding takes; each must still differ.
        digests = {ntlm.md4(b"x" * n) for n in (55, 56, 63, 64, 65)}
        self.assertEqual(len(digests), 5)


class NtlmV2Test(unittest.TestCase):
    def authenticate(self, password="Password", user="User", domain="Domain"):
        challenge = ntlm.challenge_message(SERVER_CHALLENGE, example_info())
        return ntlm.parse_authenticate(ntlm.authenticate_message(user, domain, password, challenge, CLIENT_CHALLENGE))

    def test_worked_example(self):
        self.assertEqual(ntlm.ntowf_v2("User", "Domain", "Password").hex(), "0c868a403bfd7a93a3001ef22ef02e3f")
        fields = self.authenticate()
        self.assertEqual(fields["nt"][:16].hex(), "68cd0ab851e51c96aabc927bebef6a1c")
        self.assertEqual(fields["lm"].hex(), "86c35097ac9cec102554764a57cccc19" + "aa" * 8)
        self.assertEqual((fields["user"], fields["domain"]), ("User", "Domain"))
        self.assertEqual(ntlm.check_responses(fields, "Password", SERVER_CHALLENGE), "")

    def test_wrong_answers_are_named(self):
        fields = self.authenticate()
        self.assertIn("proof", ntlm.check_responses(fields, "password", SERVER_CHALLENGE))
        self.assertIn("proof", ntlm.check_responses(fields, "Password", b"\0" * 8))
        v1 = dict(fields, nt=fields["nt"][:24])
        self.assertIn("not NTLMv2", ntlm.check_responses(v1, "Password", SERVER_CHALLENGE))
        bad_lm = dict(fields, lm=b"\0" * 24)
        self.assertIn("LMv2", ntlm.check_responses(bad_lm, "Password", SERVER_CHALLENGE))

    def test_challenge_message_layout_and_padding(self):
        info = ntlm.target_info()
        message = ntlm.challenge_message(SERVER_CHALLENGE, info)
        self.assertEqual(ntlm.message_type(message), ntlm.CHALLENGE)
        self.assertEqual(message[24:32], SERVER_CHALLENGE)
        length, _, offset = struct.unpack("<HHI", message[40:48])
        self.assertEqual(message[offset:offset + length], info)
        self.assertEqual(len(ntlm.challenge_message(SERVER_CHALLENGE, info, 5000)), 5000)

    def test_malformed_messages_are_refused(self):
        self.assertEqual(ntlm.message_type(b"NTLMSSP"), 0)
        self.assertEqual(ntlm.message_type(b"XTLMSSP\0\3\0\0\0"), 0)
        message = bytearray(ntlm.authenticate_message("u", "d", "p", ntlm.challenge_message(SERVER_CHALLENGE, b""),
                                                      CLIENT_CHALLENGE))
        message[24:28] = struct.pack("<I", 60000)  # NT response offset beyond the end
        with self.assertRaises(ValueError):
            ntlm.parse_authenticate(bytes(message))


if __name__ == "__main__":
    unittest.main()
