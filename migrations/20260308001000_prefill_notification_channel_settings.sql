-- A channel row that was created without settings gets the placeholder settings, so the
-- administration screen always shows every field of its channel.
UPDATE notification_channel_configs
   SET settings = jsonb_build_object(
        'host', 'smtp.example.com',
        'port', 587,
        'secure', false,
        'startTls', true,
        'username', 'notifications@example.com',
        'password', 'fill-in-mailbox-logincode',
        'fromEmail', 'notifications@example.com',
        'fromName', 'Quorvel Notifications')
 WHERE channel = 'email'
   AND (settings IS NULL OR settings = '{}'::jsonb OR settings = 'null'::jsonb);

UPDATE notification_channel_configs
   SET settings = jsonb_build_object(
        'providerAccountSid', 'ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx',
        'providerAuthToken', 'fill-in-sms-providerkey',
        'fromNumber', '+15551234567')
 WHERE channel = 'sms'
   AND (settings IS NULL OR settings = '{}'::jsonb OR settings = 'null'::jsonb);
