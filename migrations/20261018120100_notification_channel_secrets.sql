-- Secret channel fields move to a sealed column; the clear placeholders seeded
-- earlier are dropped so that no channel shows a password or token as set.
ALTER TABLE notification_channel_configs
    ADD COLUMN secrets_enc TEXT;

-- Only the untouched placeholders: a real secret is sealed at start-up instead.
UPDATE notification_channel_configs
SET settings = settings - 'password'
WHERE channel = 'email'
  AND settings ->> 'password' = 'fill-in-mailbox-logincode';

UPDATE notification_channel_configs
SET settings = settings - 'providerAuthToken'
WHERE channel = 'sms'
  AND settings ->> 'providerAuthToken' = 'fill-in-sms-providerkey';
